#pragma once

// A private certificate authority for TLS tests, made once per test process with the openssl
// command. Clients trust it through SSL_CERT_FILE (OpenSSL's default verify paths read it), so the
// code under test verifies exactly as it would against the system store.

#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace quorvel::testing {

struct ServerCertificate {
    std::filesystem::path certificate;
    std::filesystem::path private_key;
};

class TestCertificateAuthority {
public:
    static TestCertificateAuthority& instance() {
        static TestCertificateAuthority authority;
        return authority;
    }

    const std::filesystem::path& ca_file() const { return ca_certificate_; }

    // A server certificate signed by this authority; `subject_alt_names` is an openssl SAN list such
    // as "IP:127.0.0.1,DNS:localhost". Made once per list.
    ServerCertificate server_certificate(const std::string& subject_alt_names) {
        std::lock_guard lock(mutex_);
        std::string stem;
        for (char c : subject_alt_names) stem += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        ServerCertificate out{folder_ / (stem + ".crt"), folder_ / (stem + ".key")};
        if (std::filesystem::exists(out.certificate)) return out;
        const auto csr = folder_ / (stem + ".csr");
        const auto ext = folder_ / (stem + ".ext");
        std::ofstream(ext) << "subjectAltName=" << subject_alt_names << "\nbasicConstraints=CA:FALSE\n";
        run_program_checked({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                     "-keyout", out.private_key.string(), "-out", csr.string(), "-subj", "/CN=quorvel-test-server"});
        run_program_checked({"openssl", "x509", "-req", "-in", csr.string(), "-CA", ca_certificate_.string(), "-CAkey",
                     ca_key_.string(), "-CAcreateserial", "-out", out.certificate.string(), "-days", "3650", "-extfile",
                     ext.string()});
        return out;
    }

    // A certificate that signs itself: no trust store here knows it.
    ServerCertificate self_signed_certificate() {
        std::lock_guard lock(mutex_);
        ServerCertificate out{folder_ / "self.crt", folder_ / "self.key"};
        if (std::filesystem::exists(out.certificate)) return out;
        run_program_checked({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                     "-keyout", out.private_key.string(), "-out", out.certificate.string(), "-days", "3650", "-subj",
                     "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"});
        return out;
    }

private:
    TestCertificateAuthority() {
        folder_ = folder_holder_.path();
        ca_certificate_ = folder_ / "ca.crt";
        ca_key_ = folder_ / "ca.key";
        run_program_checked({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                     "-keyout", ca_key_.string(), "-out", ca_certificate_.string(), "-days", "3650", "-subj",
                     "/CN=Quorvel Test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                     "keyUsage=critical,keyCertSign,cRLSign"});
    }

    TempDir folder_holder_;
    std::filesystem::path folder_, ca_certificate_, ca_key_;
    std::mutex mutex_;
};

}  // namespace quorvel::testing
