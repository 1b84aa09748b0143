#pragma once

// The far end of an RTP stream for tests: a real UDP socket on 127.0.0.1 that sends and receives
// real RTP datagrams, with helpers to read what a media session put on the wire.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "infrastructure/media/rtp_packet.hpp"
#include "tests/support/loopback_udp.hpp"

namespace quorvel::testing {

struct WirePacket {
    infrastructure::RtpPacket packet;
    int from_port;
    std::chrono::steady_clock::time_point arrived;
};

// An RFC 4733 telephone-event payload, decoded.
struct TelephoneEvent {
    int event;
    bool end;
    int volume;
    int duration;
};

inline TelephoneEvent decode_telephone_event(const std::vector<std::uint8_t>& p) {
    return TelephoneEvent{p.at(0), (p.at(1) & 0x80) != 0, p.at(1) & 0x3F, (p.at(2) << 8) | p.at(3)};
}

// An answer SDP as a phone provider would send it, offering PCMU (0), PCMA (8) in the given order
// and, when asked, telephone events on 101.
inline std::string answer_sdp(int port, const std::string& codecs = "0", bool telephone_events = true,
                              const std::string& host = "127.0.0.1") {
    std::string sdp = "v=0\r\no=- 1 1 IN IP4 " + host + "\r\ns=-\r\nc=IN IP4 " + host + "\r\nt=0 0\r\n";
    sdp += "m=audio " + std::to_string(port) + " RTP/AVP " + codecs + (telephone_events ? " 101" : "") + "\r\n";
    sdp += "a=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\n";
    if (telephone_events) sdp += "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-16\r\n";
    return sdp;
}

class RtpTestPeer {
public:
    explicit RtpTestPeer(int port = 0, const std::string& host = "127.0.0.1") : socket_(port, host) {}

    int port() const { return socket_.port(); }

    void send(const std::vector<std::uint8_t>& datagram, int to_port) const { socket_.send_to(datagram, to_port); }

    void send_rtp(int to_port, int payload_type, std::uint16_t sequence, std::uint32_t timestamp, std::uint32_t ssrc,
                  std::vector<std::uint8_t> payload, bool marker = false) const {
        send(infrastructure::RtpPacket(payload_type, sequence, timestamp, ssrc, std::move(payload), marker).to_bytes(),
             to_port);
    }

    std::optional<WirePacket> next(std::chrono::milliseconds timeout = std::chrono::milliseconds(1000)) const {
        auto received = socket_.receive(static_cast<int>(timeout.count()));
        if (!received) return std::nullopt;
        return WirePacket{infrastructure::RtpPacket::from_bytes(received->data), received->port,
                          std::chrono::steady_clock::now()};
    }

    // Reads `count` packets (fewer when the stream stops for `timeout`).
    std::vector<WirePacket> take(std::size_t count,
                                 std::chrono::milliseconds timeout = std::chrono::milliseconds(1000)) const {
        std::vector<WirePacket> out;
        while (out.size() < count) {
            auto p = next(timeout);
            if (!p) break;
            out.push_back(std::move(*p));
        }
        return out;
    }

    // Drops whatever is waiting in the socket.
    void drain() const {
        while (socket_.receive(0)) {
        }
    }

private:
    LoopbackUdpSocket socket_;
};

}  // namespace quorvel::testing
