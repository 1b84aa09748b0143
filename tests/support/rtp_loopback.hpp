#pragma once

#include <memory>

#include "infrastructure/media/rtp_udp_transport.hpp"
#include "tests/support/loopback_udp.hpp"

namespace quorvel::testing {

// An RTP transport on 127.0.0.1 over a port pair that was free a moment ago.
inline std::unique_ptr<infrastructure::RtpUdpTransport> bind_loopback_transport(double receive_timeout_seconds = 0.2) {
    const int start = free_udp_port_block(2);
    return infrastructure::RtpUdpTransport::bind("127.0.0.1", start, start + 1, receive_timeout_seconds);
}

}  // namespace quorvel::testing
