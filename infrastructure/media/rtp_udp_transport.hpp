#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.hpp"
#include "infrastructure/media/rtp_endpoint.hpp"
#include "infrastructure/media/rtp_packet.hpp"
#include "infrastructure/media/rtp_transport_error.hpp"
#include "infrastructure/media/stun_message.hpp"

namespace quorvel::infrastructure {

// The UDP transport of one RTP stream: an even RTP port with its RTCP neighbour reserved, sends
// to the peer's current endpoint, receives with the socket's time-out, and learns the RTP socket's
// public address through a STUN Binding request sent from that same socket.
//
// Thread use: one thread receives while others send or re-target the peer. `close` may come from
// any thread: it wakes a pending receive through shutdown() and releases the descriptors only
// after every operation in flight has left, so a descriptor number is never reused under a reader.
class RtpUdpTransport {
public:
    static constexpr std::size_t MAX_PACKET_SIZE = 65535;
    static constexpr std::uint16_t STUN_BINDING_REQUEST = stun::BINDING_REQUEST;
    static constexpr std::uint16_t STUN_BINDING_SUCCESS = stun::BINDING_SUCCESS;
    static constexpr std::uint16_t STUN_BINDING_ERROR = stun::BINDING_ERROR;
    static constexpr std::uint32_t STUN_MAGIC_COOKIE = stun::MAGIC_COOKIE;
    static constexpr std::uint16_t STUN_ATTR_MAPPED_ADDRESS = stun::ATTR_MAPPED_ADDRESS;
    static constexpr std::uint16_t STUN_ATTR_XOR_MAPPED_ADDRESS = stun::ATTR_XOR_MAPPED_ADDRESS;
    static constexpr std::int64_t DEFAULT_STUN_PORT = 19302;

    struct Datagram {
        Bytes data;
        std::string host;
        int port;
    };

    struct ReceivedPacket {
        RtpPacket packet;
        std::string host;
        int port;
    };

    // Takes ownership of two bound IPv4 UDP socket descriptors; when one is refused, those that are
    // sockets are closed.
    RtpUdpTransport(int rtp_socket, int rtcp_socket, std::string bind_host, int rtp_port);
    ~RtpUdpTransport();

    RtpUdpTransport(const RtpUdpTransport&) = delete;
    RtpUdpTransport& operator=(const RtpUdpTransport&) = delete;

    // Reserves the first free pair (even RTP port, RTP + 1 for RTCP) inside [port_min, port_max].
    static std::unique_ptr<RtpUdpTransport> bind(std::string_view bind_host = "0.0.0.0",
                                                 std::int64_t port_min = 20000, std::int64_t port_max = 30000,
                                                 double receive_timeout_seconds = 0.2);

    const std::string& bind_host() const { return bind_host_; }
    int local_rtp_port() const { return rtp_port_; }
    int local_rtcp_port() const { return rtp_port_ + 1; }
    std::optional<RtpRemoteEndpoint> remote_endpoint() const;
    bool is_closed() const { return closed_.load(); }
    // The RTP socket's receive time-out; nullopt when it waits without limit.
    std::optional<double> receive_timeout_seconds() const;

    RtpRemoteEndpoint set_remote_endpoint(std::string_view host, std::int64_t port);

    // Must run before anyone else reads the socket: every other datagram arriving meanwhile is dropped.
    RtpPublicEndpoint discover_public_endpoint(std::string_view stun_host,
                                               std::int64_t stun_port = DEFAULT_STUN_PORT,
                                               double timeout_seconds = 2.0, std::int64_t retries = 2);

    // nullopt after the receive time-out, or when `close` ended the wait.
    std::optional<Datagram> receive_datagram();
    // For an event loop that waits for the RTP socket to become readable: reads one datagram that
    // is already waiting into `into`, reusing its buffers, without ever blocking. False when none
    // is waiting or the transport is closed; a socket fault is "RTP receive failed.".
    bool receive_available(Datagram& into);
    // The RTP socket's descriptor, for such a loop to wait on. The transport keeps owning it: the
    // waiter must give it back before `close` and never close it itself.
    int rtp_descriptor() const { return rtp_fd_; }
    std::size_t send_datagram(ByteView data);

    std::optional<ReceivedPacket> receive_packet();
    std::size_t send_packet(const RtpPacket& packet);
    std::size_t send_packet_to(const RtpPacket& packet, std::string_view host, std::int64_t port);

    // Releases both ports; a second call does nothing.
    void close();

private:
    class Operation;

    std::size_t send_to(ByteView data, const std::string& host, int port);
    // Reads one datagram already waiting on the RTP socket, inside an admitted operation.
    bool read_waiting_datagram(Datagram& into);

    int rtp_fd_;
    int rtcp_fd_;
    std::string bind_host_;
    int rtp_port_;

    mutable std::recursive_mutex endpoint_mutex_;
    std::optional<RtpRemoteEndpoint> remote_endpoint_;

    std::atomic<bool> closed_{false};
    mutable std::mutex operations_mutex_;
    std::condition_variable operations_done_;
    int operations_in_flight_ = 0;
    bool descriptors_released_ = false;
};

}  // namespace quorvel::infrastructure
