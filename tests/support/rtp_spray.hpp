#pragma once

// Someone other than the phone who knows a call's RTP port: a UDP socket on its own loopback port that
// sends a well-formed RTP stream there (one SSRC, consecutive sequence numbers, one packet per 20 ms,
// the given payload type) carrying a G.711 tone of its own, so that any of its audio that reaches the
// call shows as that tone. Whatever the call sends back stays in its socket for `received`.

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

#include "infrastructure/media/g711.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/rtp_test_peer.hpp"

namespace quorvel::testing {

class RtpSpray {
public:
    // `payload_type` 0 sends µ-law, anything else A-law.
    RtpSpray(int to_port, int payload_type, double tone_hz, std::uint32_t ssrc = 0x5EED)
        : thread_([this, to_port, payload_type, tone_hz, ssrc] {
              const auto law = payload_type == 0 ? infrastructure::g711::Law::mu_law : infrastructure::g711::Law::a_law;
              std::vector<std::int16_t> samples(160);
              std::uint64_t n = 0;
              for (std::uint16_t seq = 4000; !stop_; ++seq) {
                  for (auto& s : samples) {
                      s = static_cast<std::int16_t>(20000 * std::sin(2 * M_PI * tone_hz * double(n++) / 8000.0));
                  }
                  peer_.send_rtp(to_port, payload_type, seq, seq * 160u, ssrc, infrastructure::g711::encode(law, samples));
                  ++sent_;
                  // The pace of a phone, not a wait for an event.
                  std::this_thread::sleep_for(std::chrono::milliseconds(20));
              }
          }) {}
    ~RtpSpray() { stop(); }
    RtpSpray(const RtpSpray&) = delete;
    RtpSpray& operator=(const RtpSpray&) = delete;

    int port() const { return peer_.port(); }
    std::size_t sent() const { return sent_.load(); }

    // Until `more` packets have gone out after this call.
    bool wait_sent_more(std::size_t more, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        const std::size_t target = sent_.load() + more;
        return eventually([&] { return sent_.load() >= target; }, timeout);
    }

    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

    // Datagrams that reached this socket so far.
    std::size_t received() const {
        std::size_t n = 0;
        while (peer_.next(std::chrono::milliseconds(0))) ++n;
        return n;
    }

private:
    RtpTestPeer peer_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> sent_{0};
    std::thread thread_;
};

}  // namespace quorvel::testing
