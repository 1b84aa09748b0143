/*
 * Prepares a private folder with the configuration, the subscriber database and, for TLS, a
 * certificate, then launches kamailio on freshly picked ports and returns from the constructor
 * once it answers. Options reach the configuration as command-line defines, so the files
 * themselves are the same for each variant apart from the folder path. A start that fails is
 * stopped and tried again on other ports, and after five failures the constructor throws with the
 * log of the last one. Later queries go through kamcmd and a control socket in the same folder.
 */
#pragma once

// A real SIP registrar for integration tests: kamailio with the loopback configuration of
// tests/support/peers/kamailio, written into a temporary folder, on ports the test picks, subscribers
// in SQLite. Started by the constructor, waited for, stopped by PID.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.hpp"
#include "tests/support/loopback_udp.hpp"
#include "tests/support/peer_dir.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_certificates.hpp"
#include "tests/support/text_file.hpp"

namespace quorvel::testing {

struct KamailioSubscriber {
    std::string username;
    std::string password;
    std::string domain = "kamailio.test";
};

class KamailioRegistrar {
public:
    // Each switch turns into a preprocessor define for kamailio.cfg; `qop` works the other way
    // round, adding NOQOP when it is false. An empty gateway_uri leaves GW_URI undefined.
    struct Options {
        bool tls = false;
        bool sha256 = false;
        bool qop = true;
        std::vector<KamailioSubscriber> subscribers;
        // Where calls to numeric users go (a user agent that answers them), e.g. "sip:127.0.0.1:5080".
        std::string gateway_uri;
    };

    // False where kamailio is not installed.
    static bool available() { return !find_program("kamailio").empty() && !find_program("kamcmd").empty(); }

    explicit KamailioRegistrar(Options options) {
        const auto dir = folder_.path();
        const PeerValues run_dir{{"RUN_DIR", dir.string()}};
        write_peer_file("kamailio/kamailio.cfg", dir / "kamailio.cfg", run_dir);
        write_peer_file("kamailio/tls.cfg", dir / "tls.cfg", run_dir);
        create_subscribers(dir / "kamailio.sqlite", options.subscribers);
        if (options.tls) {
            auto cert = TestCertificateAuthority::instance().server_certificate("IP:127.0.0.1,DNS:localhost");
            std::filesystem::copy_file(cert.certificate, dir / "cert.pem");
            std::filesystem::copy_file(cert.private_key, dir / "key.pem");
        }
        std::filesystem::create_directory(dir / "run");

        // The port helpers release a port before returning it, so another process may take it
        // before kamailio binds. Each attempt therefore picks new ports instead of repeating the
        // old ones.
        for (int attempt = 0; attempt < 5; ++attempt) {
            sip_port_ = free_udp_and_tcp_port();
            tls_port_ = options.tls ? free_udp_and_tcp_port() : 0;
            // -DD keeps the main process in the foreground, so the child that ChildProcess started
            // is kamailio itself and can be stopped directly. -E sends its log to stderr.
            std::vector<std::string> argv = {find_program("kamailio"), "-f", (dir / "kamailio.cfg").string(),
                                             "-DD", "-E", "-m", "64", "-M", "8", "-P", (dir / "kamailio.pid").string(),
                                             "-Y", (dir / "run").string(), "-A", "SIP_PORT=" + std::to_string(sip_port_)};
            if (options.tls) argv.insert(argv.end(), {"-A", "WITH_TLS", "-A", "TLS_PORT=" + std::to_string(tls_port_)});
            if (options.sha256) argv.insert(argv.end(), {"-A", "WITH_SHA256"});
            if (!options.qop) argv.insert(argv.end(), {"-A", "NOQOP"});
            if (!options.gateway_uri.empty()) argv.insert(argv.end(), {"-A", "GW_URI=\"" + options.gateway_uri + "\""});
            process_ = std::make_unique<ChildProcess>(argv, dir / "kamailio.log");
            if (wait_ready(options.tls)) return;
            process_->stop();
        }
        throw std::runtime_error("kamailio did not start: " + process_->log());
    }

    ~KamailioRegistrar() {
        if (process_) process_->stop();
    }

    int sip_port() const { return sip_port_; }
    int tls_port() const { return tls_port_; }
    std::string log() const { return process_->log(); }

    // The registrar's location table as `kamcmd ul.dump` prints it.
    std::string dump_locations() const {
        return run_program_checked({find_program("kamcmd"), "-s", control_socket(), "ul.dump"});
    }

private:
    std::string control_socket() const { return "unix:" + (folder_.path() / "kamailio_ctl").string(); }

    static void exec_sql(sqlite3* db, const std::string& sql) {
        char* error = nullptr;
        if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            std::string message = error ? error : "sqlite error";
            sqlite3_free(error);
            throw std::runtime_error(message);
        }
    }

    static void create_subscribers(const std::filesystem::path& file, const std::vector<KamailioSubscriber>& subscribers) {
        sqlite3* db = nullptr;
        if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) throw std::runtime_error("cannot create kamailio.sqlite");
        std::unique_ptr<sqlite3, int (*)(sqlite3*)> guard(db, sqlite3_close);
        // The schema has to exist before the INSERT below is prepared, because SQLite resolves the
        // table at prepare time.
        exec_sql(db, read_text_file(peer_file("kamailio/subscribers.sql")));
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO subscriber(username, domain, password) VALUES (?, ?, ?)", -1, &insert, nullptr);
        for (const auto& s : subscribers) {
            sqlite3_bind_text(insert, 1, s.username.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 2, s.domain.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 3, s.password.c_str(), -1, SQLITE_TRANSIENT);
            if (sqlite3_step(insert) != SQLITE_DONE) throw std::runtime_error("cannot add a kamailio subscriber");
            // A statement that has been stepped must be reset before new values can be bound for
            // the next subscriber.
            sqlite3_reset(insert);
        }
        // Must happen before `guard` closes the database: sqlite3_close refuses while a statement
        // is still open.
        sqlite3_finalize(insert);
    }

    static bool tcp_accepts(int port) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        return ok;
    }

    // Ready means that the SIP port, and the TLS port if used, accept TCP connections and that
    // kamcmd gets an answer over the control socket. A process that has exited ends the wait at
    // once, so a lost port costs far less than the 15 seconds.
    bool wait_ready(bool tls) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < deadline) {
            if (!process_->running()) return false;
            if (tcp_accepts(sip_port_) && (!tls || tcp_accepts(tls_port_)) &&
                run_program({find_program("kamcmd"), "-s", control_socket(), "core.version"}).exit_code == 0) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // Declared before process_ so that it is destroyed after it; the folder holds the log,
    // database and control socket of the running server.
    TempDir folder_;
    std::unique_ptr<ChildProcess> process_;
    int sip_port_ = 0;
    int tls_port_ = 0;
};

}  // namespace quorvel::testing
