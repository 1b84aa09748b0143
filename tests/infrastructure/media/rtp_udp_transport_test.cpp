/*
 * Tests the UDP transport for RTP against real loopback sockets: how a port pair is chosen, how
 * datagrams and packets travel, and how closing works under load. Binding looks for an even RTP
 * port whose odd neighbour is also free for RTCP, and both are held until close or destruction.
 * Plain sends need a remote endpoint first, and after close every operation exercised here fails
 * with the same message. The last two tests run threads against close, since a descriptor number
 * released too early could be reused by another socket.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <system_error>
#include <thread>

#include "infrastructure/media/rtp_udp_transport.hpp"
#include "tests/support/error_message.hpp"
#include "tests/support/loopback_udp.hpp"
#include "tests/support/rtp_loopback.hpp"

using namespace quorvel;
using namespace quorvel::infrastructure;
using quorvel::testing::error_message;
using quorvel::testing::bind_loopback_transport;
using quorvel::testing::LoopbackUdpSocket;

TEST(RtpUdpTransportBind, TakesTheFirstEvenPortWithItsRtcpNeighbour) {
    // The expectations below need this block to start on an even port.
    const int start = quorvel::testing::free_udp_port_block(4);
    // The spaces around the host are trimmed, as bind_host confirms below. No time-out is passed,
    // so the 0.2 s checked further down is the default.
    auto transport = RtpUdpTransport::bind(" 127.0.0.1 ", start, start + 3);
    EXPECT_EQ(transport->local_rtp_port(), start);
    EXPECT_EQ(transport->local_rtcp_port(), start + 1);
    EXPECT_EQ(transport->bind_host(), "127.0.0.1");
    ASSERT_TRUE(transport->receive_timeout_seconds().has_value());
    EXPECT_NEAR(*transport->receive_timeout_seconds(), 0.2, 1e-3);
    // Both ports are really held.
    EXPECT_FALSE(LoopbackUdpSocket::try_bind(start, nullptr));
    EXPECT_FALSE(LoopbackUdpSocket::try_bind(start + 1, nullptr));
    transport->close();
    // The probe must give the port back at once, because the scoped bind below asks for the same
    // pair again.
    EXPECT_TRUE(LoopbackUdpSocket::try_bind(start, nullptr));
    EXPECT_TRUE(LoopbackUdpSocket::try_bind(start + 1, nullptr));
    {
        auto scoped = RtpUdpTransport::bind("127.0.0.1", start, start + 3);
        EXPECT_EQ(scoped->local_rtp_port(), start);
    }
    // Leaving the scope released the pair.
    EXPECT_TRUE(LoopbackUdpSocket::try_bind(start, nullptr));
}

TEST(RtpUdpTransportBind, AnOddMinimumStartsOneAbove) {
    const int start = quorvel::testing::free_udp_port_block(4);
    // The minimum is odd, so the search moves up to start. Pairing start - 1 with start would put
    // RTP on an odd port.
    auto transport = RtpUdpTransport::bind("127.0.0.1", start - 1, start + 3);
    EXPECT_EQ(transport->local_rtp_port(), start);
    EXPECT_EQ(transport->local_rtcp_port(), start + 1);
}

TEST(RtpUdpTransportBind, SkipsAPairWhoseRtpOrRtcpPortIsTaken) {
    // Offset 0 blocks the RTP port and offset 1 the RTCP port. Either way the whole pair is given
    // up and the next even port, start + 2, is used, even though one port of the first pair was
    // free.
    for (int taken_offset : {0, 1}) {
        const int start = quorvel::testing::free_udp_port_block(4);
        std::vector<int> held;
        // Passing the vector keeps the port occupied; the descriptors placed in it belong to the
        // test and are closed at the end of the round.
        ASSERT_TRUE(LoopbackUdpSocket::try_bind(start + taken_offset, &held));
        auto transport = RtpUdpTransport::bind("127.0.0.1", start, start + 3);
        EXPECT_EQ(transport->local_rtp_port(), start + 2) << "taken offset " << taken_offset;
        EXPECT_EQ(transport->local_rtcp_port(), start + 3);
        for (int fd : held) ::close(fd);
    }
}

TEST(RtpUdpTransportBind, ReportsARangeWithoutAFreePair) {
    const int start = quorvel::testing::free_udp_port_block(2);
    // An odd start over two ports leaves no even port whose neighbour is inside the range.
    EXPECT_EQ(error_message<RtpPortAllocationError>([&] { RtpUdpTransport::bind("127.0.0.1", start + 1, start + 2); }),
              "No free RTP/RTCP UDP port pair was found in range " + std::to_string(start + 1) + "-" +
                  std::to_string(start + 2) + ".");
    // Here the range does contain a pair, but its RTCP half is taken and there is no second one to
    // fall back on.
    std::vector<int> held;
    ASSERT_TRUE(LoopbackUdpSocket::try_bind(start + 1, &held));
    EXPECT_THROW(RtpUdpTransport::bind("127.0.0.1", start, start + 1), RtpPortAllocationError);
    for (int fd : held) ::close(fd);
}

TEST(RtpUdpTransportBind, RefusesBadArguments) {
    using Bind = std::function<void()>;
    // Each entry has one bad argument and the rest acceptable, so the message identifies the
    // check. Equal port limits are refused as well, since a pair needs two ports.
    const std::pair<Bind, const char*> cases[] = {
        {[] { RtpUdpTransport::bind("  "); }, "bind_host cannot be empty."},
        {[] { RtpUdpTransport::bind("127.0.0.1", 0, 10); }, "port_min must be between 1 and 65535."},
        {[] { RtpUdpTransport::bind("127.0.0.1", 10, 65536); }, "port_max must be between 1 and 65535."},
        {[] { RtpUdpTransport::bind("127.0.0.1", 20000, 20000); }, "port_min must be smaller than port_max."},
        {[] { RtpUdpTransport::bind("127.0.0.1", 20000, 20010, 0); }, "receive_timeout_seconds must be greater than zero."},
        {[] { RtpUdpTransport::bind("127.0.0.1", 20000, 20010, -1); }, "receive_timeout_seconds must be greater than zero."},
    };
    for (const auto& [bind, message] : cases) EXPECT_EQ(error_message<ValueError>(bind), message);
}

TEST(RtpUdpTransport, ConstructorAcceptsOnlySockets) {
    int pipe_fds[2];
    // A pipe end is an open, valid descriptor but no socket, so the constructor has to examine its
    // kind and not merely whether it is open.
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    EXPECT_EQ(error_message<TypeError>([&] { RtpUdpTransport(pipe_fds[0], udp, "127.0.0.1", 20000); }),
              "rtp_socket must be a socket instance.");
    const int udp2 = ::socket(AF_INET, SOCK_DGRAM, 0);
    EXPECT_EQ(error_message<TypeError>([&] { RtpUdpTransport(udp2, -1, "127.0.0.1", 20000); }),
              "rtcp_socket must be a socket instance.");
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
}

TEST(RtpUdpTransport, SendsToTheRemoteEndpointAndReceivesWithTheSender) {
    auto transport = bind_loopback_transport();
    LoopbackUdpSocket peer;

    EXPECT_EQ(error_message<RtpTransportError>([&] { transport->send_datagram(Bytes{1}); }),
              "Remote RTP endpoint is not configured.");
    EXPECT_EQ(error_message<RtpTransportError>([&] { transport->send_packet(RtpPacket(0, 1, 2, 3, {})); }),
              "Remote RTP endpoint is not configured.");
    // No endpoint is set yet, but empty data is still reported as a value error, so the data check
    // comes before the endpoint check.
    EXPECT_EQ(error_message<ValueError>([&] { transport->send_datagram(Bytes{}); }), "data cannot be empty.");
    EXPECT_FALSE(transport->remote_endpoint());

    const auto endpoint = transport->set_remote_endpoint(" 127.0.0.1 ", peer.port());
    EXPECT_EQ(endpoint.host(), "127.0.0.1");
    EXPECT_EQ(transport->remote_endpoint(), endpoint);

    EXPECT_EQ(transport->send_datagram(Bytes{1, 2, 3}), 3u);
    auto got = peer.receive(2000);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, (Bytes{1, 2, 3}));
    // The peer sees the local RTP port as the source, which shows that sends leave through the RTP
    // socket and not through another one.
    EXPECT_EQ(got->port, transport->local_rtp_port());

    const RtpPacket packet(0, 7, 160, 99, Bytes(160, 0xFF));
    // 12 header bytes and 160 payload bytes make 172.
    EXPECT_EQ(transport->send_packet(packet), 172u);
    got = peer.receive(2000);
    ASSERT_TRUE(got);
    EXPECT_EQ(RtpPacket::from_bytes(got->data), packet);

    // send_packet_to goes elsewhere without re-targeting the stream.
    LoopbackUdpSocket other;
    transport->send_packet_to(packet, "127.0.0.1", other.port());
    EXPECT_TRUE(other.receive(2000));
    EXPECT_EQ(transport->remote_endpoint()->port(), peer.port());
    EXPECT_EQ(error_message<ValueError>([&] { transport->send_packet_to(packet, "127.0.0.1", 0); }),
              "port must be between 1 and 65535.");
    EXPECT_EQ(error_message<ValueError>([&] { transport->send_packet_to(packet, " ", 5); }), "host cannot be empty.");

    // The reverse direction: receive_packet returns the parsed packet together with the sender's
    // address, so the caller can tell who sent it.
    peer.send_to(packet.to_bytes(), transport->local_rtp_port());
    auto received = transport->receive_packet();
    ASSERT_TRUE(received);
    EXPECT_EQ(received->packet, packet);
    EXPECT_EQ(received->host, "127.0.0.1");
    EXPECT_EQ(received->port, peer.port());

    // Two bytes cannot hold the 12-byte header. The parse error reaches the caller of
    // receive_packet instead of being reported as an empty result.
    peer.send_to(Bytes{0x80, 0}, transport->local_rtp_port());
    EXPECT_THROW(transport->receive_packet(), RtpPacketError);
}

TEST(RtpUdpTransport, RemoteEndpointIsValidatedAndReplaced) {
    auto transport = bind_loopback_transport();
    EXPECT_EQ(error_message<ValueError>([&] { transport->set_remote_endpoint("", 5000); }), "host cannot be empty.");
    EXPECT_EQ(error_message<ValueError>([&] { transport->set_remote_endpoint("10.0.0.1", 65536); }),
              "port must be between 1 and 65535.");
    // A refused endpoint leaves the transport without one; it does not store the half that was
    // valid.
    EXPECT_FALSE(transport->remote_endpoint());
    transport->set_remote_endpoint("127.0.0.1", 5000);
    transport->set_remote_endpoint("127.0.0.2", 5002);
    EXPECT_EQ(transport->remote_endpoint(), RtpRemoteEndpoint("127.0.0.2", 5002));
}

TEST(RtpUdpTransport, ReceiveReturnsNothingAfterTheTimeout) {
    auto transport = bind_loopback_transport(0.05);
    // A time-out is a normal outcome and gives an empty result, not an exception, so a receive
    // loop can simply call again.
    EXPECT_FALSE(transport->receive_datagram());
}

TEST(RtpUdpTransport, SendFailureKeepsTheOperatingSystemCause) {
    auto transport = bind_loopback_transport();
    transport->set_remote_endpoint("127.0.0.1", 9);
    // 70000 bytes exceed what one UDP datagram can carry, so the system rejects the send locally
    // and no listener is needed on the remote port.
    const Bytes too_big(70000, 1);
    try {
        transport->send_datagram(too_big);
        FAIL() << "no error";
    } catch (const RtpTransportError& e) {
        EXPECT_STREQ(e.what(), "RTP send failed.");
        try {
            // Throws the nested cause if there is one and otherwise just returns, which leads to
            // the FAIL below.
            std::rethrow_if_nested(e);
            FAIL() << "no cause";
        } catch (const std::system_error& cause) {
            EXPECT_EQ(cause.code().value(), EMSGSIZE);
        }
    }
}

TEST(RtpUdpTransport, EveryOperationAfterCloseIsRefused) {
    auto transport = bind_loopback_transport();
    transport->close();
    // A second close has to be harmless, because callers may close explicitly before the
    // destructor runs.
    transport->close();
    EXPECT_TRUE(transport->is_closed());
    const RtpPacket packet(0, 0, 0, 0, {});
    // The arguments are valid and no remote endpoint was ever set, so the expected message also
    // proves that the closed check precedes the one for a missing endpoint.
    const std::function<void()> operations[] = {
        [&] { transport->send_datagram(Bytes{1}); },
        [&] { transport->receive_datagram(); },
        [&] { transport->receive_packet(); },
        [&] { transport->send_packet(packet); },
        [&] { transport->send_packet_to(packet, "127.0.0.1", 5000); },
        [&] { transport->set_remote_endpoint("127.0.0.1", 5000); },
        [&] { transport->discover_public_endpoint("127.0.0.1", 3478); },
    };
    for (const auto& op : operations) EXPECT_EQ(error_message<RtpTransportError>(op), "RTP transport is closed.");
}

// A receive blocked on the socket is woken by close through shutdown(), long before its time-out.
// The descriptors are released only after the receiver has left: a socket opened right after
// close (which takes the lowest free descriptor number, likely the RTP socket's old one) and fed a
// datagram must not be read by the old receive.
TEST(RtpUdpTransport, CloseWakesABlockedReceiveBeforeReleasingTheSocket) {
    // Which thread gets ahead differs from run to run, so several rounds raise the chance of
    // meeting the critical order.
    for (int round = 0; round < 5; ++round) {
        auto transport = bind_loopback_transport(30.0);
        std::atomic<bool> started{false};
        std::optional<RtpUdpTransport::Datagram> result;
        std::string error;
        std::thread receiver([&] {
            started = true;
            try {
                result = transport->receive_datagram();
            } catch (const std::exception& e) {
                error = e.what();
            }
        });
        while (!started) std::this_thread::yield();
        // The flag is raised before the receive call begins, so it cannot prove that the thread is
        // blocked. The pause makes that likely, and the final check allows for the case where it
        // was not.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const auto before = std::chrono::steady_clock::now();
        transport->close();
        // The successor is opened before the join on purpose: the old receiver may still be on its
        // way out, which is when a reused descriptor number would do damage. The socket sends to
        // its own port, so a datagram is waiting there.
        LoopbackUdpSocket successor;
        successor.send_to(Bytes{0xEE}, successor.port());
        // The receiver writes result and error without a lock, so they may be read only after this
        // join.
        receiver.join();
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10))
            << "the receive ran into its 30 s time-out instead of being woken";
        // A receive woken by close may end with an empty result and no error, so only an actual
        // datagram counts as a failure here.
        EXPECT_FALSE(result.has_value()) << "the old receive read a datagram of a later socket";
        // The receiver may also have come too late and found the transport closed.
        if (!error.empty()) {
            EXPECT_EQ(error, "RTP transport is closed.");
        }
    }
}

TEST(RtpUdpTransport, ConcurrentCloseAndSendsNeverTouchAReleasedDescriptor) {
    for (int round = 0; round < 20; ++round) {
        // The 10 ms time-out exceeds the 5 ms pause before close, so the first receive is likely
        // to be waiting still when the socket goes away.
        auto transport = bind_loopback_transport(0.01);
        LoopbackUdpSocket peer;
        transport->set_remote_endpoint("127.0.0.1", peer.port());
        // Sends back to back until close makes one fail. Any other message, such as a failed send
        // on a bad descriptor, breaks the expectation.
        std::thread sender([&] {
            for (;;) {
                try {
                    transport->send_datagram(Bytes(160, 0xFF));
                } catch (const RtpTransportError& e) {
                    EXPECT_STREQ(e.what(), "RTP transport is closed.");
                    return;
                }
            }
        });
        // Empty results from time-outs are ignored and the loop goes on, so only the exception
        // after close ends it.
        std::thread receiver([&] {
            try {
                while (true) transport->receive_datagram();
            } catch (const RtpTransportError& e) {
                EXPECT_STREQ(e.what(), "RTP transport is closed.");
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Both loops depend on this call to finish; if a later operation did not throw, the joins
        // below would wait forever.
        transport->close();
        sender.join();
        receiver.join();
    }
}
