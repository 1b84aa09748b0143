#pragma once

// SIPp running one scripted scenario on 127.0.0.1 for a number of calls (UDP), started by the
// constructor and stopped by PID. The scenario is the test's own XML; every message SIPp sends or receives is traced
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

    // `scenario` is the body of a <scenario> element, played for each of `calls` calls (at once when
    // they come at once).
    explicit SippPeer(const std::string& scenario, int calls = 1) {
        std::ofstream(folder_ / "scenario.xml") << "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n"
                                                   "<scenario name=\"test\">\n"
                                                << scenario << "\n</scenario>\n";
        for (int attempt = 0; attempt < 5; ++attempt) {
            port_ = free_udp_port_block(1, false);
            process_ = std::make_unique<ChildProcess>(
                std::vector<std::string>{find_program("sipp"), "-sf", (folder_ / "scenario.xml").string(), "-i",
                                         "127.0.0.1", "-p", std::to_string(port_), "-m", std::to_string(calls), "-nostdin",
                                         "-trace_msg", "-message_file", (folder_ / "messages.log").string(),
                                         "-trace_err", "-error_file", (folder_ / "errors.log").string()},
                folder_ / "sipp.log");
            if (wait_bound()) return;
            process_->stop();
        }
        throw std::runtime_error("sipp did not start: " + process_->log());
    }

    int port() const { return port_; }

    // True once SIPp has ended (its calls are over, or it gave up).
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

// Pieces of a far end's scenario.
namespace sipp {

// A response to the last request received; `cseq` replaces its CSeq line (a CANCEL's 487 names the
// INVITE's).
inline std::string response(int code, const std::string& reason, const std::string& cseq = "[last_CSeq:]") {
    return "<send><![CDATA[\n\nSIP/2.0 " + std::to_string(code) + " " + reason +
           "\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]far[call_number]\n[last_Call-ID:]\n" + cseq +
           "\nContact: <sip:far@[local_ip]:[local_port]>\nContent-Length: 0\n\n]]></send>\n";
}

// The 2xx to an INVITE with `sdp`, repeated until acknowledged. `extra` holds header lines of its
// own, each ending in a line break (behind a proxy: "[last_Record-Route:]\n").
inline std::string answer(const std::string& sdp, const std::string& extra = "") {
    return "<send retrans=\"500\"><![CDATA[\n\nSIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n"
           "[last_To:];tag=[pid]far[call_number]\n[last_Call-ID:]\n[last_CSeq:]\n" +
           extra + "Contact: <sip:far@[local_ip]:[local_port]>\nContent-Type: application/sdp\nContent-Length: [len]\n\n" +
           sdp + "\n]]></send>\n";
}

inline const std::string GOOD_SDP =
    "v=0\no=far 1 1 IN IP4 127.0.0.1\ns=-\nc=IN IP4 127.0.0.1\nt=0 0\nm=audio [media_port] RTP/AVP 8 101\n"
    "a=rtpmap:8 PCMA/8000\na=rtpmap:101 telephone-event/8000";

inline const std::string RECV_INVITE = "<recv request=\"INVITE\"/>\n";
inline const std::string RECV_ACK = "<recv request=\"ACK\"/>\n";
inline const std::string BYE_ANSWERED = "<recv request=\"BYE\"/>\n" + response(200, "OK");

}  // namespace sipp

}  // namespace quorvel::testing
