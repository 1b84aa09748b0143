#pragma once

// The fake OpenAI service run as a program of its own, so that a test can end it as a crash would
// and start it again on the port its clients already know.

#include <signal.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/child_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/test_paths.hpp"

namespace quorvel::testing {

class FakeOpenAIProcess {
public:
    // `folder` keeps the program's logs; `arguments` go after the port (a scenario, say).
    explicit FakeOpenAIProcess(std::filesystem::path folder, std::vector<std::string> arguments = {})
        : folder_(std::move(folder)), arguments_(std::move(arguments)) {}

    // Starts the program on `port` (0: any free one) and waits until it listens; throws when it ends
    // first. The limit only guards against a program that hangs.
    void start(std::uint16_t port = 0) {
        std::vector<std::string> argv{QUORVEL_FAKE_OPENAI_BINARY, "--port", std::to_string(port)};
        argv.insert(argv.end(), arguments_.begin(), arguments_.end());
        // Each run its own log, so that the address it announces is never an earlier run's.
        process_ = std::make_unique<ChildProcess>(argv, folder_ / ("fake-openai-" + std::to_string(++runs_) + ".log"));
        const std::regex listening(R"(listening (http://127\.0\.0\.1:(\d+)/v1))");
        std::smatch m;
        eventually(
            [&] {
                const std::string log = process_->log();
                if (std::regex_search(log, m, listening)) {
                    base_url_ = m[1];
                    port_ = static_cast<std::uint16_t>(std::stoi(m[2]));
                    return true;
                }
                return !process_->running();
            },
            EVENT_WAIT * 3);
        if (!process_->running() || base_url_.empty()) throw std::runtime_error("fake-openai-server did not start: " + log());
    }

    // Ends the program at once: its sockets are cut without a closing handshake.
    void kill() {
        if (process_ && process_->pid() > 0) ::kill(process_->pid(), SIGKILL);
        if (process_) process_->stop();  // reaps it
    }

    void stop() {
        if (process_) process_->stop();
    }

    bool running() { return process_ && process_->running(); }
    std::uint16_t port() const { return port_; }
    // The base address with its "/v1", as OPENAI_BASE_URL takes it.
    const std::string& base_url() const { return base_url_; }
    std::string log() const { return process_ ? process_->log() : std::string(); }

private:
    std::filesystem::path folder_;
    std::vector<std::string> arguments_;
    std::unique_ptr<ChildProcess> process_;
    std::string base_url_;
    std::uint16_t port_ = 0;
    int runs_ = 0;
};

}  // namespace quorvel::testing
