#pragma once

// SIPp running one scripted scenario on 127.0.0.1 for one call (UDP), started by the constructor and
// stopped by PID. The scenario is the test's own XML; every message SIPp sends or receives is traced
// to a file the test can read.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/loopback_udp.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/text_file.hpp"

namespace quorvel::testing {

class SippPeer {
public:
    static bool available() { return !find_program("sipp").empty(); }

    // `scenario` is the body of a <scenario> element.
    explicit SippPeer(const std::string& scenario) {
        std::ofstream(folder_ / "scenario.xml") << "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n"
                                                   "<scenario name=\"test\">\n"
                                                << scenario << "\n</scenario>\n";
        for (int attempt = 0; attempt < 5; ++attempt) {
            port_ = free_udp_port_block(1, false);
            process_ = std::make_unique<ChildProcess>(
                std::vector<std::string>{find_program("sipp"), "-sf", (folder_ / "scenario.xml").string(), "-i",
                                         "127.0.0.1", "-p", std::to_string(port_), "-m", "1", "-nostdin",
                                         "-trace_msg", "-message_file", (folder_ / "messages.log").string(),
                                         "-trace_err", "-error_file", (folder_ / "errors.log").string()},
                folder_ / "sipp.log");
            if (wait_bound()) return;
            process_->stop();
        }
        throw std::runtime_error("sipp did not start: " + process_->log());
    }

    int port() const { return port_; }

    // True once SIPp has ended (its one call is over, or it gave up).
    bool wait_finished(std::chrono::milliseconds timeout) {
        return eventually([&] { return !process_->running(); }, timeout);
    }

    std::string messages() const { return read_text_file(folder_ / "messages.log"); }
    std::string diagnostics() const {
        return process_->log() + read_text_file(folder_ / "errors.log") + "\n--- messages ---\n" + messages();
    }

private:
    // Ready once SIPp holds its port.
    bool wait_bound() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            if (!process_->running()) return false;
            if (!LoopbackUdpSocket::try_bind(port_, nullptr)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    TempDir folder_;
    int port_ = 0;
    std::unique_ptr<ChildProcess> process_;
};

}  // namespace quorvel::testing
