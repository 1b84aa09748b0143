/*
 * Runs an SMTP server as a child process and learns what it received by reading the child's log.
 * The constructor picks two ports, starts the script with them and returns only once the log says
 * it is ready. Deliveries are parsed from the log afresh on every call, so no second record has to
 * be kept in step, and waiting for mail means repeating that read. A delivery can then be decoded
 * by a separate Python script, which reads the stored file and prints its findings as JSON. Mail,
 * log and decoder script share the sink's temporary directory.
 */
#pragma once

// The aiosmtpd sink (tests/support/peers/smtp/smtp_sink.py) started on free loopback ports: a STARTTLS port that requires TLS and AUTH before MAIL, and an implicit-TLS port
// with AUTH. Its certificate comes from the test CA; a test trusts it by pointing SSL_CERT_FILE at
// `trust_file()`. Every accepted message lands in a .eml file and one JSON line of the sink's log.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/loopback_tcp.hpp"
#include "tests/support/peer_dir.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_certificates.hpp"
#include "tests/support/text_file.hpp"

namespace quorvel::testing {

// An absolute path, so PATH does not decide which interpreter runs.
inline const char* const kSystemPython = "/usr/bin/python3";

// A message as Python's own e-mail package reads it (email.policy.default): an independent
// parser of what our MIME writer produced.
inline Json decode_mail_with_python(const std::filesystem::path& eml, const std::filesystem::path& work_dir) {
    // Prints one JSON object. Defects come from the message and from each of its headers. Lines
    // are split at CRLF only, so a bare LF stays inside its line and counts towards
    // max_line_length, which is in bytes without the CRLF. A message without a From address or a
    // Date makes the script fail instead of giving a partial result.
    static const char* const kDecoder = R"PY(import email, json, sys
from email import policy
from email.utils import parsedate_to_datetime
raw = open(sys.argv[1], 'rb').read()
msg = email.message_from_bytes(raw, policy=policy.default)
sender = msg['From'].addresses[0]
defects = [type(d).__name__ for d in msg.defects]
for name in msg.keys():
    defects += [type(d).__name__ for d in getattr(msg[name], 'defects', [])]
head = raw.split(b'\r\n\r\n', 1)[0]
print(json.dumps({
    'header_names': list(msg.keys()),
    'raw_header_lines': [l.decode('ascii', 'replace') for l in head.split(b'\r\n')],
    'from_display_name': sender.display_name, 'from_address': sender.addr_spec,
    'to': str(msg['To']), 'subject': str(msg['Subject']),
    'date_utc': parsedate_to_datetime(msg['Date']).isoformat(),
    'message_id': str(msg['Message-ID']),
    'content_type': msg.get_content_type(), 'charset': msg.get_content_charset(),
    'transfer_encoding': str(msg['Content-Transfer-Encoding']),
    'body': msg.get_content(), 'defects': defects,
    'max_line_length': max(len(l) for l in raw.split(b'\r\n'))}, ensure_ascii=False))
)PY";
    const auto script = work_dir / "decode_mail.py";
    // Written once per directory; later calls with the same work_dir reuse the script.
    if (!std::filesystem::exists(script)) write_text_file(script, kDecoder);
    return Json::parse(run_program_checked({kSystemPython, script.string(), eml.string()}));
}

class SmtpSink {
public:
    // The login is handed to the sink on its command line. The alternative names let a client
    // verify the certificate by address or as localhost.
    struct Options {
        std::string username = "mailer";
        std::string password = "mailpass";
        std::string subject_alt_names = "IP:127.0.0.1,DNS:localhost";
    };

    // Delegates instead of using a default argument, since the member initialisers of a nested
    // struct are not usable there until the enclosing class is complete.
    SmtpSink() : SmtpSink(Options{}) {}
    explicit SmtpSink(Options options) {
        certificate_ = TestCertificateAuthority::instance().server_certificate(options.subject_alt_names);
        const std::filesystem::path script = peer_file("smtp/smtp_sink.py");
        // A port found free can be taken by another process before the child binds it, so a failed
        // start is tried again with two new numbers.
        for (int attempt = 0; attempt < 5; ++attempt) {
            starttls_port_ = free_loopback_tcp_port();
            smtps_port_ = free_loopback_tcp_port();
            // The two searches are independent and may return the same number; such a round uses
            // up one of the five attempts.
            if (starttls_port_ == smtps_port_) continue;
            // The script takes its arguments by position, so this order has to match its own.
            std::vector<std::string> argv{kSystemPython,
                                          script.string(),
                                          (dir_ / "mail").string(),
                                          certificate_.certificate.string(),
                                          certificate_.private_key.string(),
                                          std::to_string(starttls_port_),
                                          std::to_string(smtps_port_),
                                          options.username,
                                          options.password};
            process_ = std::make_unique<ChildProcess>(argv, dir_ / "sink.log");
            if (wait_ready()) return;
            process_.reset();
        }
        throw std::runtime_error("the SMTP sink did not start");
    }

    int starttls_port() const { return starttls_port_; }
    int smtps_port() const { return smtps_port_; }
    // What SSL_CERT_FILE must name for a client to trust the sink.
    const std::filesystem::path& trust_file() const { return TestCertificateAuthority::instance().ca_file(); }

    // One JSON object per accepted message: "file", "from", "to", "tls", "auth", "login".
    std::vector<Json> deliveries() const {
        std::vector<Json> found;
        std::istringstream lines(process_->log());
        std::string line;
        while (std::getline(lines, line)) {
            // The log may also hold plain text; only lines that begin with a brace are candidates.
            if (line.rfind("{", 0) != 0) continue;
            // Parsing without exceptions: a line caught half written gives a discarded value,
            // which is_object() rejects, and a later call reads it whole.
            Json entry = Json::parse(line, nullptr, false);
            if (entry.is_object() && entry.contains("file")) found.push_back(entry);
        }
        return found;
    }

    // Waits until `count` messages have been accepted (the sink logs just after it answers).
    std::vector<Json> wait_for_deliveries(std::size_t count,
                                          std::chrono::milliseconds wait = std::chrono::seconds(10)) const {
        // Holds the latest reading. On timeout it is returned as it stands, possibly with fewer
        // than `count` entries, so the caller has to check the size.
        std::vector<Json> found;
        eventually(
            [&] {
                found = deliveries();
                return found.size() >= count;
            },
            wait);
        return found;
    }

    Json decode(const Json& delivery) const {
        return decode_mail_with_python(delivery.at("file").get<std::string>(), dir_.path());
    }

    std::string log() const { return process_->log(); }

private:
    // True once ready, false when the child exits or 15 seconds pass; the constructor retries on
    // false. A ready sink on other ports throws instead, which ends the attempts.
    bool wait_ready() {
        // Compared as text, so spacing and key order count: ports 2525 and 2465 must appear as
        // "starttls_port": 2525, "smtps_port": 2465.
        const std::string expected = "\"starttls_port\": " + std::to_string(starttls_port_) +
                                     ", \"smtps_port\": " + std::to_string(smtps_port_);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < until) {
            const std::string log = process_->log();
            if (log.find("\"ready\": true") != std::string::npos) {
                if (log.find(expected) == std::string::npos) {
                    throw std::runtime_error("the SMTP sink reports other ports than asked: " + log);
                }
                return true;
            }
            // Checked after the log, so a child that has died ends the wait at once instead of
            // using up the 15 seconds.
            if (!process_->running()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // Declared before process_, so it is destroyed after it: the child's handle goes first, while
    // the directory with its log and mail still exists.
    TempDir dir_;
    ServerCertificate certificate_;
    int starttls_port_ = 0;
    int smtps_port_ = 0;
    std::unique_ptr<ChildProcess> process_;
};

}  // namespace quorvel::testing
