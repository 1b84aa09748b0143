#pragma once

// The real quorvel-server run as a child process for tests that reach it only over the network:
// a temporary tree with its .env and backend/web, a fresh SQLite file, an ephemeral loopback port.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/base64.hpp"
#include "common/uuid.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace quorvel::testing {

// The port the server printed once it listens (the log is the only channel it announces it on);
// 0 when it ended first or did not listen in time. The wait ends with either event: the limit only
// guards against a server that hangs, and a sanitizer build starting beside many others is slow.
inline std::uint16_t wait_for_listening_port(ChildProcess& server, std::chrono::milliseconds patience = EVENT_WAIT * 3) {
    const std::regex listening(R"(listening on http://127\.0\.0\.1:(\d+))");
    std::uint16_t port = 0;
    eventually(
        [&] {
            std::smatch m;
            const std::string log = server.log();
            if (std::regex_search(log, m, listening)) port = static_cast<std::uint16_t>(std::stoi(m[1]));
            return port != 0 || !server.running();
        },
        patience);
    return port;
}

// Every variable the server reads from its environment, so that the test machine's own settings
// never reach the child: the tree's .env alone configures it.
inline const std::vector<std::string>& server_environment_names() {
    static const std::vector<std::string> names = {
        "AUTH_SECRET_KEY", "SIP_CREDENTIAL_ENCRYPTION_KEY", "SUPER_ADMIN_EMAIL", "SUPER_ADMIN_PASSWORD",
        "SUPER_ADMIN_NAME", "AUTH_ACCESS_TOKEN_MINUTES", "AUTH_TOKEN_ISSUER", "AUTH_TOKEN_AUDIENCE",
        "CALL_TELEPHONY_MODE", "EMAIL_DELIVERY_MODE", "SIP_CALL_TIMEOUT_SECONDS", "SIP_CALL_LOCAL_AUDIO",
        "SIP_CALL_RING_TIMEOUT_SECONDS", "SIP_CALL_STUN_SERVER", "CALL_SIMULATED_ANSWER_DELAY_SECONDS",
        "CALL_RTP_ADVERTISE_HOST", "CALL_RTP_PORT_MIN", "CALL_RTP_PORT_MAX", "INVITATION_REGISTRATION_URL",
        "OPENAI_API_KEY", "OPENAI_BASE_URL", "SIP_SOCKET_TIMEOUT_SECONDS", "SIP_REGISTRATION_EXPIRES",
        "SIP_KEEPALIVE_SECONDS", "SIP_REREGISTER_RATIO", "SIP_RUNTIME_TICK_SECONDS", "SIP_RETRY_MIN_SECONDS",
        "SIP_RETRY_MAX_SECONDS", "SMTP_HOST", "SMTP_PORT", "SMTP_FROM_EMAIL", "SMTP_FROM_NAME", "SMTP_USERNAME",
        "SMTP_PASSWORD", "SMTP_USE_TLS", "SMTP_USE_SSL", "SMTP_TIMEOUT_SECONDS"};
    return names;
}

class ServerProcess {
public:
    struct Options {
        std::string binary;  // the quorvel-server executable
        // Lines added to the .env (NAME=value), after the keys and the super administrator.
        std::vector<std::pair<std::string, std::string>> settings = {{"CALL_TELEPHONY_MODE", "simulated"},
                                                                     {"EMAIL_DELIVERY_MODE", "console"}};
        std::string super_admin_email = "root@quorvel.test";
        std::string super_admin_password = "Root-Password-0001";
    };

    explicit ServerProcess(Options options) : options_(std::move(options)) {
        const auto root = tree_.path();
        std::filesystem::create_directories(root / "backend" / "web");
        std::ofstream(root / "backend" / "web" / "register.html") << "<p>join</p>";
        std::ofstream env_file(root / ".env");
        // Keys of this run only: nothing a test signs or encrypts outlives it.
        env_file << "AUTH_SECRET_KEY=" << Uuid::random_v4().hex() << Uuid::random_v4().hex() << Uuid::random_v4().hex()
                 << "\nSIP_CREDENTIAL_ENCRYPTION_KEY=" << random_fernet_key()
                 << "\nSUPER_ADMIN_EMAIL=" << options_.super_admin_email
                 << "\nSUPER_ADMIN_PASSWORD=" << options_.super_admin_password << "\n";
        for (const auto& [name, value] : options_.settings) env_file << name << "=" << value << "\n";
        env_file.close();
        launch();
    }

    ~ServerProcess() {
        if (process_) process_->stop();
    }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Stops the program; base_url() then names a port nothing listens on.
    void stop() { process_->stop(); }
    // Stops the program and starts it again over the same tree and database, on a new port: what a
    // server restart does to the state it keeps.
    void restart() {
        process_->stop();
        launch();
    }
    // Ends the program at once, as a crash or a power cut would: the tree and database stay as they were.
    void crash() {
        if (process_->pid() > 0) ::kill(process_->pid(), SIGKILL);
        process_->stop();  // reaps it
    }
    // Starts the program again over the same tree and database on the port it had, as clients that
    // keep its address expect of a restarted server.
    void restart_on_same_port() {
        process_->stop();
        launch(port_);
    }

    std::uint16_t port() const { return port_; }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    const std::string& super_admin_email() const { return options_.super_admin_email; }
    const std::string& super_admin_password() const { return options_.super_admin_password; }
    const std::filesystem::path& root() const { return tree_.path(); }
    std::string log() const { return process_->log(); }
    bool running() { return process_->running(); }

private:
    void launch(std::uint16_t port = 0) {
        const auto root = tree_.path();
        {
            ScopedEnv clean;
            for (const auto& name : server_environment_names()) clean.unset(name);
            process_ = std::make_unique<ChildProcess>(
                std::vector<std::string>{options_.binary, "--port", std::to_string(port), "--root", root.string(),
                                         "--io-threads", "1", "--workers", "4"},
                // Each run its own log, so that the port it announces is never an earlier run's.
                root / (launches_++ == 0 ? std::string("server.log") : "server-" + std::to_string(launches_) + ".log"));
        }
        port_ = wait_for_listening_port(*process_);
        if (port_ == 0) throw std::runtime_error("quorvel-server did not start: " + process_->log());
    }

    static std::string random_fernet_key() {
        const auto a = Uuid::random_v4().bytes();
        const auto b = Uuid::random_v4().bytes();
        std::string bytes(a.begin(), a.end());
        bytes.append(b.begin(), b.end());
        return base64_encode(bytes, Base64Alphabet::url_safe);
    }

    Options options_;
    TempDir tree_;
    std::unique_ptr<ChildProcess> process_;
    std::uint16_t port_ = 0;
    int launches_ = 0;
};

}  // namespace quorvel::testing
