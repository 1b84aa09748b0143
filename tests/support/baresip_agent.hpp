#pragma once

// A real SIP user agent for integration tests: baresip on 127.0.0.1 that answers every call to its
// "gw" account at once, plays a WAV file made by sox into the call, records what it receives and
// reports events (DTMF digits, call state) over its TCP control interface. Started by the
// constructor on ports the test picks, stopped with its "quit" command (or by PID as a last resort).

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/baresip_events.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/loopback_udp.hpp"
#include "tests/support/peer_dir.hpp"
#include "tests/support/temp_dir.hpp"

namespace quorvel::testing {

class BaresipAgent {
public:
    static bool available() { return !find_program("baresip").empty() && !find_program("sox").empty(); }

    // baresip plays a sine tone at `tone_hz`, half scale, into every call; the file lasts
    // `source_seconds`, longer than the test, since baresip hangs up when its source ends.
    explicit BaresipAgent(double tone_hz = 1000, int source_seconds = 120) {
        std::filesystem::create_directories(folder_ / "rec");
        const std::string wav = (folder_ / "prompt.wav").string();
        run_program_checked({find_program("sox"), "-n", "-r", "8000", "-c", "1", "-b", "16", wav, "synth",
                             std::to_string(source_seconds), "sine", std::to_string(tone_hz), "vol",
                             "0.5"});
        for (int attempt = 0; attempt < 5; ++attempt) {
            sip_port_ = free_udp_and_tcp_port();
            control_port_ = free_udp_and_tcp_port();
            const int rtp = free_udp_port_block(40);
            write_config(wav, rtp);
            process_ = std::make_unique<ChildProcess>(
                std::vector<std::string>{find_program("baresip"), "-f", folder_.path().string()}, folder_ / "baresip.log");
            if (wait_for_log("baresip is ready.", std::chrono::seconds(10))) {
                events_ = std::make_unique<BaresipEventReader>(control_port_);
                if (events_->wait_connected(std::chrono::seconds(5))) return;
                events_.reset();
            }
            process_->stop();
        }
        throw std::runtime_error("baresip did not start: " + log());
    }

    ~BaresipAgent() {
        if (!process_) return;
        if (process_->running()) {
            try {
                command("quit");
            } catch (const std::exception&) {
            }
            eventually([&] { return !process_->running(); }, std::chrono::seconds(5));
        }
        events_.reset();
        process_->stop();
    }

    BaresipAgent(const BaresipAgent&) = delete;
    BaresipAgent& operator=(const BaresipAgent&) = delete;

    int sip_port() const { return sip_port_; }
    // Where a proxy sends calls for baresip to answer.
    std::string gateway_uri() const { return "sip:127.0.0.1:" + std::to_string(sip_port_); }
    std::string log() const { return process_ ? process_->log() : std::string(); }
    // Every event baresip has pushed so far, as the JSON texts it sent.
    std::string events() const { return events_ ? events_->text() : std::string(); }

    // One control command ("hangup", "quit", "listcalls" ...), answered or not.
    void command(const std::string& name, const std::string& params = "") const {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = LoopbackUdpSocket::loopback(control_port_);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            throw std::runtime_error("cannot reach baresip's control port");
        }
        const std::string json = "{\"command\":\"" + name + "\",\"params\":\"" + params + "\",\"token\":\"t\"}";
        const std::string framed = std::to_string(json.size()) + ":" + json + ",";
        ::send(fd, framed.data(), framed.size(), MSG_NOSIGNAL);
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, 1000);
        ::close(fd);
    }

    bool wait_for_event(const std::string& fragment, std::chrono::milliseconds timeout) const {
        return eventually([&] { return events().find(fragment) != std::string::npos; }, timeout);
    }
    bool wait_for_log(const std::string& fragment, std::chrono::milliseconds timeout) const {
        return eventually([&] { return log().find(fragment) != std::string::npos; }, timeout);
    }

    // The WAV files in which baresip recorded the audio it decoded from each call's RTP.
    std::vector<std::filesystem::path> received_recordings() const {
        std::vector<std::filesystem::path> out;
        for (const auto& entry : std::filesystem::directory_iterator(folder_ / "rec")) {
            if (entry.path().string().find("-dec.wav") != std::string::npos) out.push_back(entry.path());
        }
        return out;
    }

private:
    // The configuration of tests/support/peers/baresip with this agent's ports and files.
    void write_config(const std::string& wav, int rtp_first) const {
        const PeerValues values{{"SIP_PORT", std::to_string(sip_port_)},
                                {"CONTROL_PORT", std::to_string(control_port_)},
                                {"RTP_FIRST", std::to_string(rtp_first)},
                                {"RTP_LAST", std::to_string(rtp_first + 39)},
                                {"SOURCE_WAV", wav},
                                {"RECORDINGS", (folder_ / "rec").string()}};
        write_peer_file("baresip/config", folder_ / "config", values);
        write_peer_file("baresip/accounts", folder_ / "accounts", values);
        std::ofstream(folder_ / "contacts");
    }

    TempDir folder_;
    int sip_port_ = 0;
    int control_port_ = 0;
    std::unique_ptr<ChildProcess> process_;
    std::unique_ptr<BaresipEventReader> events_;
};

}  // namespace quorvel::testing
