/*
 * Runs the stream and datagram SIP sockets against loopback peers and checks which error type, and
 * often which exact text, comes out of each failure. The TLS tests share a fixture that points
 * OpenSSL at the test CA before anything is dialled, then vary the certificate the peer presents.
 * The plain tests meet peers that refuse, stay silent or stop reading, and use short time-outs so
 * that an expected expiry comes quickly. Each peer is created first and then asked for its port,
 * so no port number is fixed here.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "infrastructure/sip/sip_network.hpp"
#include "tests/support/error_message.hpp"
#include "tests/support/loopback_tcp.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/sip_test_double.hpp"
#include "tests/support/test_certificates.hpp"

using namespace quorvel;
using namespace quorvel::infrastructure;
using quorvel::testing::SipDoubleReply;
using quorvel::testing::SipDoubleRequest;
using quorvel::testing::SipTestDouble;
using quorvel::testing::TestCertificateAuthority;
using quorvel::testing::error_message;

namespace {

// Trusts the test CA through OpenSSL's default verify paths, as an operator would trust a private CA.
class TrustTestCa : public ::testing::Test {
protected:
    // The connection calls take no CA path, so this variable is how the tests tell them whom to
    // trust. It has to be set before the first TLS connection of a test is opened.
    void SetUp() override { env_.set("SSL_CERT_FILE", TestCertificateAuthority::instance().ca_file().string()); }

    // Kept as a member because a local in SetUp would be destroyed before the test body runs. A
    // test can also set the variable again to change what is trusted halfway through.
    quorvel::testing::ScopedEnv env_;
};

}  // namespace

// All three certificates come from the same trusted CA and differ in the names they carry, so a
// refusal here is due to the name check and not to the chain.
TEST_F(TrustTestCa, TlsVerifiesTheCertificateAndTheNameOrAddressDialled) {
    auto& ca = TestCertificateAuthority::instance();
    auto both = ca.server_certificate("IP:127.0.0.1,DNS:localhost");
    auto ip_only = ca.server_certificate("IP:127.0.0.1");
    auto name_only = ca.server_certificate("DNS:localhost");

    {
        SipTestDouble peer(
            [](const SipDoubleRequest& r, std::size_t) { return SipDoubleReply{{"got " + r.start_line()}, true}; },
            SipTestDouble::Options{false, false, std::make_pair(both.certificate, both.private_key)});
        // Both spellings reach the same peer, but the first has to match the IP entry of the
        // certificate and the second its DNS entry.
        for (const std::string host : {"127.0.0.1", "localhost"}) {
            auto connection = SipStreamConnection::open(host, peer.tls_port(), 2.0, true);
            connection->send_all("PING sip:x SIP/2.0\r\n\r\n");
            char buffer[64];
            std::size_t n = connection->read_some(buffer, sizeof buffer);
            // The buffer is not treated as a terminated string: just the n bytes read are
            // compared, here the 22 characters of the echoed start line.
            EXPECT_EQ(std::string(buffer, n), "got PING sip:x SIP/2.0") << host;
            EXPECT_EQ(connection->local_address().host, "127.0.0.1");
        }
    }
    {
        SipTestDouble peer([](const SipDoubleRequest&, std::size_t) { return SipDoubleReply{}; },
                           SipTestDouble::Options{false, false, std::make_pair(ip_only.certificate, ip_only.private_key)});
        EXPECT_NO_THROW(SipStreamConnection::probe("127.0.0.1", peer.tls_port(), 2.0, true));
        // The name leads to the very address the certificate lists, yet it is refused: the check
        // compares what the caller dialled, not what it resolved to.
        EXPECT_EQ(error_message<SipTlsError>([&] { SipStreamConnection::probe("localhost", peer.tls_port(), 2.0, true); }),
                  "certificate verify failed: hostname mismatch");
    }
    {
        SipTestDouble peer([](const SipDoubleRequest&, std::size_t) { return SipDoubleReply{}; },
                           SipTestDouble::Options{false, false, std::make_pair(name_only.certificate, name_only.private_key)});
        EXPECT_NO_THROW(SipStreamConnection::probe("localhost", peer.tls_port(), 2.0, true));
        // The reverse case: an address literal is matched against IP entries, so a DNS entry for
        // the same machine does not satisfy it.
        EXPECT_EQ(error_message<SipTlsError>([&] { SipStreamConnection::probe("127.0.0.1", peer.tls_port(), 2.0, true); }),
                  "certificate verify failed: IP address mismatch");
    }
}

TEST_F(TrustTestCa, TlsRefusesCertificatesNobodyVouchesFor) {
    auto self = TestCertificateAuthority::instance().self_signed_certificate();
    SipTestDouble peer([](const SipDoubleRequest&, std::size_t) { return SipDoubleReply{}; },
                       SipTestDouble::Options{false, false, std::make_pair(self.certificate, self.private_key)});
    EXPECT_EQ(error_message<SipTlsError>([&] { SipStreamConnection::probe("127.0.0.1", peer.tls_port(), 2.0, true); }),
              "certificate verify failed: self-signed certificate");

    // A CA-signed certificate is refused too once the test CA is no longer trusted.
    auto signed_cert = TestCertificateAuthority::instance().server_certificate("IP:127.0.0.1,DNS:localhost");
    SipTestDouble trusted_before(
        [](const SipDoubleRequest&, std::size_t) { return SipDoubleReply{}; },
        SipTestDouble::Options{false, false, std::make_pair(signed_cert.certificate, signed_cert.private_key)});
    // Set after the probe above, which ran while the test CA was trusted. If trust were loaded
    // once and kept for later connections, the next probe would succeed instead of failing.
    env_.set("SSL_CERT_FILE", "/nonexistent/ca.pem");
    EXPECT_EQ(error_message<SipTlsError>([&] { SipStreamConnection::probe("127.0.0.1", trusted_before.tls_port(), 2.0, true); }),
              "certificate verify failed: unable to get local issuer certificate");
}

TEST(SipNetwork, SocketFailuresKeepTheirKinds) {
    // Nothing listens on the double's port for TCP: the connection is refused.
    SipTestDouble udp_only([](const SipDoubleRequest&, std::size_t) { return SipDoubleReply{}; }, SipTestDouble::Options{});
    EXPECT_EQ(error_message<SipSocketError>([&] { SipStreamConnection::open("127.0.0.1", udp_only.port(), 1.0, false); }),
              "Connection refused");

    // A silent UDP peer: the read times out.
    auto addresses = resolve_sip_addresses("127.0.0.1", udp_only.port(), SOCK_DGRAM, 1.0);
    // A numeric address yields a single result. This is an ASSERT because the next line indexes
    // the list.
    ASSERT_EQ(addresses.size(), 1u);
    SipDatagramSocket socket(addresses[0], 0.2);
    EXPECT_EQ(socket.local_address().host, "127.0.0.1");
    socket.send("OPTIONS sip:x SIP/2.0\r\n\r\n");
    EXPECT_THROW(socket.receive(65535), SipTimeoutError);
    // The peer did get the datagram, so the time-out above comes from its silence and not from a
    // send that never arrived.
    EXPECT_EQ(udp_only.request_count(), 1u);

    // A silent stream peer: the read times out too.
    SipTestDouble silent_tcp([](const SipDoubleRequest&, std::size_t) { return SipDoubleReply{}; },
                             SipTestDouble::Options{false, true, std::nullopt});
    auto connection = SipStreamConnection::open("127.0.0.1", silent_tcp.port(), 0.2, false);
    // A stream has no message boundaries, so this request states its empty body with
    // Content-Length, which the datagram above did without.
    connection->send_all("OPTIONS sip:x SIP/2.0\r\nContent-Length: 0\r\n\r\n");
    char buffer[16];
    EXPECT_THROW(connection->read_some(buffer, sizeof buffer), SipTimeoutError);
}

TEST(SipStreamConnectionWrites, AMessageCutByATimeOutEndsTheConnection) {
    quorvel::testing::LoopbackTcpListener listener;
    auto connection = SipStreamConnection::open("127.0.0.1", listener.port(), 0.2, false);
    const int peer = listener.accept_for(std::chrono::seconds(5));
    ASSERT_GE(peer, 0);
    // Far more than the socket buffers hold while the peer does not read.
    const std::string message = "MESSAGE sip:x SIP/2.0\r\nContent-Length: 16777216\r\n\r\n" + std::string(16777216, 'x');
    // The 0.2 second limit given to open also bounds writing. By the time it expires, part of the
    // message may already be with the peer and cannot be taken back.
    EXPECT_THROW(connection->send_all(message), SipTimeoutError);

    // The peer reads the part that went out and then the end of the stream: nothing written later
    // can pass for the rest of the cut message.
    std::size_t received = 0;
    char buffer[65536];
    bool ended = false;
    // Drains whatever was sent until recv reports the end of the stream (0) or an error (below 0).
    // The five second poll turns a connection left open into a test failure instead of a hang.
    while (!ended) {
        pollfd p{peer, POLLIN, 0};
        ASSERT_GT(::poll(&p, 1, 5000), 0) << "the connection stayed open after a cut message";
        const ssize_t n = ::recv(peer, buffer, sizeof buffer, 0);
        if (n <= 0) ended = true;
        else received += static_cast<std::size_t>(n);
    }
    EXPECT_LT(received, message.size());
    // Even a short message that would fit the buffers must be refused now, since the peer would
    // read it as more of the 16777216 byte body it was promised.
    EXPECT_THROW(connection->send_all("OPTIONS sip:x SIP/2.0\r\n\r\n"), SipNetworkError);
    ::close(peer);
}
