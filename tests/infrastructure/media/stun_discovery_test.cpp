/*
 * Checks how a transport learns its public address over STUN, from the raw message parser up to a
 * real coturn process. Small builders assemble requests' answers byte by byte, and an in-process
 * server sends them back from its own thread while recording what it was asked. Parser tests feed
 * datagrams in directly; discovery tests run the whole exchange over loopback UDP and then look at
 * the result, the error text and the recorded requests. An answer must echo the transaction id of
 * its request, so scripted answers take the id from the request they receive.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "infrastructure/media/rtp_udp_transport.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/error_message.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/loopback_udp.hpp"
#include "tests/support/peer_requirement.hpp"
#include "tests/support/rtp_loopback.hpp"
#include "tests/support/temp_dir.hpp"

using namespace quorvel;
using namespace quorvel::infrastructure;
using quorvel::testing::error_message;
using quorvel::testing::bind_loopback_transport;
using quorvel::testing::LoopbackUdpSocket;

namespace {

// Bytes 8 to 19 of a STUN header hold the transaction id, after type, length and cookie. There is
// no size check, so the request must be at least 20 bytes long.
stun::TransactionId transaction_of(const Bytes& request) {
    stun::TransactionId id{};
    std::copy(request.begin() + 8, request.begin() + 20, id.begin());
    return id;
}

// Holds the value without padding; stun_message adds the padding and writes the length.
struct Attribute {
    std::uint16_t type;
    Bytes value;
};

// Builds a whole message: 20 header bytes, then the attributes. The cookie is a parameter so that
// a test can send a wrong one.
Bytes stun_message(std::uint16_t type, const stun::TransactionId& id, const std::vector<Attribute>& attributes,
                   std::uint32_t cookie = stun::MAGIC_COOKIE) {
    Bytes body;
    for (const auto& a : attributes) {
        body.push_back(static_cast<std::uint8_t>(a.type >> 8));
        body.push_back(static_cast<std::uint8_t>(a.type));
        // The attribute's length leaves out the padding, while the header's length includes it. A
        // 3-byte value is written with length 3 and one zero after it, adding 8 bytes to the body.
        // Each attribute therefore starts on a multiple of 4, which makes padding by the body's
        // total size correct.
        body.push_back(static_cast<std::uint8_t>(a.value.size() >> 8));
        body.push_back(static_cast<std::uint8_t>(a.value.size()));
        body.insert(body.end(), a.value.begin(), a.value.end());
        while (body.size() % 4) body.push_back(0);
    }
    // The body is built first because its padded size goes into the header. Numbers are written
    // high byte first.
    Bytes out{static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type),
              static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size()),
              static_cast<std::uint8_t>(cookie >> 24), static_cast<std::uint8_t>(cookie >> 16),
              static_cast<std::uint8_t>(cookie >> 8), static_cast<std::uint8_t>(cookie)};
    out.insert(out.end(), id.begin(), id.end());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// The value is a zero byte, family 1 (IPv4), the port high byte first, then the address. Port 1111
// is 0x0457 and becomes 0x04, 0x57.
Attribute mapped(std::array<std::uint8_t, 4> ip, std::uint16_t port) {
    return {stun::ATTR_MAPPED_ADDRESS,
            {0, 1, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port), ip[0], ip[1], ip[2], ip[3]}};
}

Attribute xor_mapped(std::array<std::uint8_t, 4> ip, std::uint16_t port) {
    const std::uint16_t x = port ^ 0x2112;
    return {stun::ATTR_XOR_MAPPED_ADDRESS,
            {0, 1, static_cast<std::uint8_t>(x >> 8), static_cast<std::uint8_t>(x),
             static_cast<std::uint8_t>(ip[0] ^ 0x21), static_cast<std::uint8_t>(ip[1] ^ 0x12),
             static_cast<std::uint8_t>(ip[2] ^ 0xA4), static_cast<std::uint8_t>(ip[3] ^ 0x42)}};
}

// An in-process STUN server: for every request it receives, `answer` gives the datagrams to send
// back (in order); requests are recorded. Its thread is woken by shutdown() and joined.
class StunDouble {
public:
    using Answer = std::function<std::vector<Bytes>(const Bytes& request, int request_number)>;

    // The thread starts running run() during construction, so everything run() touches must
    // already be built; see the member order below.
    explicit StunDouble(Answer answer) : answer_(std::move(answer)), thread_([this] { run(); }) {}
    ~StunDouble() {
        // The flag is set before the socket is woken, so the loop finds it set when receive()
        // returns. The join comes before any member is destroyed, as run() uses them all.
        stop_ = true;
        socket_.shutdown();
        thread_.join();
    }

    int port() const { return socket_.port(); }
    // Returns a copy made under the lock, so a test can inspect it while the thread goes on
    // recording.
    std::vector<Bytes> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void run() {
        while (!stop_) {
            auto got = socket_.receive(200);
            // An empty result just leads to another look at stop_.
            if (!got || stop_) continue;
            int number;
            {
                // The request is recorded before it is answered, so a client that has its reply
                // can count on finding the request in requests(). Numbers start at 1. The lock is
                // dropped before answer_ runs.
                std::lock_guard lock(mutex_);
                requests_.push_back(got->data);
                number = static_cast<int>(requests_.size());
            }
            for (const auto& reply : answer_(got->data, number)) socket_.send_to(reply, got->port);
        }
    }

    Answer answer_;
    LoopbackUdpSocket socket_;
    std::mutex mutex_;
    std::vector<Bytes> requests_;
    std::atomic<bool> stop_{false};
    // Must stay the last member: members are initialised in declaration order, and the thread uses
    // the socket, the mutex, the list and the flag at once.
    std::thread thread_;
};

}  // namespace

TEST(StunDiscovery, SendsABareBindingRequest) {
    StunDouble server([](const Bytes& request, int) {
        return std::vector<Bytes>{stun_message(stun::BINDING_SUCCESS, transaction_of(request),
                                               {xor_mapped({203, 0, 113, 7}, 40000)})};
    });
    auto transport = bind_loopback_transport();
    const auto endpoint = transport->discover_public_endpoint("127.0.0.1", server.port(), 1.0);
    EXPECT_EQ(endpoint, RtpPublicEndpoint("203.0.113.7", 40000));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // 20 bytes is the header alone, so the request carries no attributes and its length field is
    // zero. The last 12 bytes are the random id and are not compared.
    ASSERT_EQ(requests[0].size(), 20u);
    EXPECT_EQ(Bytes(requests[0].begin(), requests[0].begin() + 8), (Bytes{0, 1, 0, 0, 0x21, 0x12, 0xA4, 0x42}));
    // The socket's own receive time-out is left as it was.
    EXPECT_NEAR(*transport->receive_timeout_seconds(), 0.2, 1e-3);
}

// Where both address attributes are usable, they carry different addresses, so the result shows
// which one was taken. The three-byte unknown attribute also checks that the parser steps over
// padding to reach the next one.
TEST(StunDiscovery, TheFirstUsableAddressAttributeInMessageOrderWins) {
    struct Case {
        const char* name;
        std::vector<Attribute> attributes;
        std::string host;
        int port;
    };
    // An IPv6 value is 20 bytes: zero byte, family, two port bytes and 16 address bytes. Family 2
    // in the second byte marks it.
    Attribute ipv6{stun::ATTR_XOR_MAPPED_ADDRESS, Bytes(20, 0)};
    ipv6.value[1] = 0x02;
    const Case cases[] = {
        {"mapped before xor", {mapped({198, 51, 100, 1}, 1111), xor_mapped({203, 0, 113, 2}, 2222)}, "198.51.100.1", 1111},
        {"xor before mapped", {xor_mapped({203, 0, 113, 2}, 2222), mapped({198, 51, 100, 1}, 1111)}, "203.0.113.2", 2222},
        {"unknown attribute first", {{0x8022, Bytes{'x', 'y', 'z'}}, mapped({10, 1, 2, 3}, 5060)}, "10.1.2.3", 5060},
        {"IPv6 passed over", {ipv6, mapped({10, 1, 2, 3}, 5060)}, "10.1.2.3", 5060},
        {"short value passed over", {{stun::ATTR_MAPPED_ADDRESS, Bytes{0, 1, 0}}, xor_mapped({1, 2, 3, 4}, 9)}, "1.2.3.4", 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto id = stun::random_transaction_id();
        const auto endpoint = stun::parse_binding_response(stun_message(stun::BINDING_SUCCESS, id, c.attributes), id);
        ASSERT_TRUE(endpoint);
        EXPECT_EQ(endpoint->host(), c.host);
        EXPECT_EQ(endpoint->port(), c.port);
    }
}

TEST(StunDiscovery, ParserIgnoresWhatIsNotTheAwaitedResponse) {
    const auto id = stun::random_transaction_id();
    auto other = id;
    // One flipped bit in the last id byte is enough to make it foreign, so a comparison that stops
    // short of all 12 bytes would be caught.
    other[11] ^= 1;
    // Byte 23 is the low length byte of the first attribute: 20 header bytes, two of type, then
    // two of length. The true length is 8 in a 32-byte message; with 40 the value would end at
    // byte 64.
    Bytes overrun = stun_message(stun::BINDING_SUCCESS, id, {mapped({1, 2, 3, 4}, 5)});
    overrun[23] = 40;  // the attribute's value claims to run past the message
    Bytes truncated = stun_message(stun::BINDING_SUCCESS, id, {mapped({1, 2, 3, 4}, 5)});
    // One byte short of a full header.
    truncated.resize(19);
    const Bytes ignored[] = {
        stun_message(stun::BINDING_SUCCESS, other, {mapped({1, 2, 3, 4}, 5)}),
        stun_message(stun::BINDING_SUCCESS, id, {mapped({1, 2, 3, 4}, 5)}, 0x2112A443),
        stun_message(stun::BINDING_REQUEST, id, {}),
        stun_message(stun::BINDING_ERROR, other, {}),
        truncated,
        overrun,
    };
    // Ignored means an empty result and no exception, which lets a caller go on waiting for the
    // real answer.
    for (const auto& datagram : ignored) EXPECT_FALSE(stun::parse_binding_response(datagram, id));

    // With the awaited id, a refusal is a real answer and throws; the same message type under
    // another id was ignored above.
    EXPECT_EQ(error_message<RtpTransportError>(
                  [&] { stun::parse_binding_response(stun_message(stun::BINDING_ERROR, id, {}), id); }),
              "STUN server returned Binding Error Response.");
    Attribute ipv6_only{stun::ATTR_XOR_MAPPED_ADDRESS, Bytes(20, 0)};
    ipv6_only.value[1] = 0x02;
    EXPECT_EQ(error_message<RtpTransportError>(
                  [&] { stun::parse_binding_response(stun_message(stun::BINDING_SUCCESS, id, {ipv6_only}), id); }),
              "STUN response does not contain MAPPED-ADDRESS or XOR-MAPPED-ADDRESS.");
    // A zero port in an otherwise good answer gives a ValueError, not the RtpTransportError of the
    // cases above.
    EXPECT_EQ(error_message<ValueError>([&] {
                  stun::parse_binding_response(stun_message(stun::BINDING_SUCCESS, id, {mapped({1, 2, 3, 4}, 0)}), id);
              }),
              "port must be between 1 and 65535.");
}

TEST(StunDiscovery, ForeignTransactionsAndStrayDatagramsAreSkipped) {
    StunDouble server([](const Bytes& request, int) {
        auto foreign = transaction_of(request);
        foreign[0] ^= 0xFF;
        return std::vector<Bytes>{Bytes{1, 2, 3},
                                  stun_message(stun::BINDING_SUCCESS, foreign, {mapped({9, 9, 9, 9}, 9999)}),
                                  stun_message(stun::BINDING_SUCCESS, transaction_of(request),
                                               {mapped({198, 51, 100, 20}, 31000)})};
    });
    auto transport = bind_loopback_transport();
    // A name (from /etc/hosts) works as well as a literal address.
    EXPECT_EQ(transport->discover_public_endpoint(" localhost ", server.port(), 1.0),
              RtpPublicEndpoint("198.51.100.20", 31000));
    // Skipping the first two must not use up an attempt, so no second request goes out.
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(StunDiscovery, ASilentFirstAttemptIsFollowedByASecondWithANewTransaction) {
    StunDouble server([](const Bytes& request, int number) {
        if (number == 1) return std::vector<Bytes>{};
        return std::vector<Bytes>{
            stun_message(stun::BINDING_SUCCESS, transaction_of(request), {xor_mapped({192, 0, 2, 5}, 20002)})};
    });
    auto transport = bind_loopback_transport();
    // No retry count is passed, so this also needs the default to allow at least two attempts.
    EXPECT_EQ(transport->discover_public_endpoint("127.0.0.1", server.port(), 0.2),
              RtpPublicEndpoint("192.0.2.5", 20002));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // With a fresh id for each attempt, a late answer to the first cannot be mistaken for an
    // answer to the second.
    EXPECT_NE(transaction_of(requests[0]), transaction_of(requests[1]));
}

TEST(StunDiscovery, FailureNamesTheServerAndTheLastError) {
    {
        StunDouble silent([](const Bytes&, int) { return std::vector<Bytes>{}; });
        auto transport = bind_loopback_transport();
        EXPECT_EQ(error_message<RtpTransportError>(
                      [&] { transport->discover_public_endpoint("127.0.0.1", silent.port(), 0.1, 2); }),
                  "STUN public endpoint discovery failed for 127.0.0.1:" + std::to_string(silent.port()) +
                      ": timed out.");
        // The count given is the total number of attempts, not extra ones after the first: 2 means
        // two requests.
        EXPECT_EQ(silent.requests().size(), 2u);
    }
    {
        // A refusal ends its attempt but not the discovery: all three attempts are made, and the
        // last refusal is reported. The expected text ends in two full stops because the inner
        // message brings its own.
        StunDouble refusing([](const Bytes& request, int) {
            return std::vector<Bytes>{stun_message(stun::BINDING_ERROR, transaction_of(request), {})};
        });
        auto transport = bind_loopback_transport();
        EXPECT_EQ(error_message<RtpTransportError>(
                      [&] { transport->discover_public_endpoint("127.0.0.1", refusing.port(), 1.0, 3); }),
                  "STUN public endpoint discovery failed for 127.0.0.1:" + std::to_string(refusing.port()) +
                      ": STUN server returned Binding Error Response..");
        EXPECT_EQ(refusing.requests().size(), 3u);
    }
}

// Stray datagrams that keep arriving (early RTP from the peer, say) must not keep the wait open
// past its time-out.
TEST(StunDiscovery, AStreamOfStrayDatagramsDoesNotExtendTheWait) {
    StunDouble silent([](const Bytes&, int) { return std::vector<Bytes>{}; });
    auto transport = bind_loopback_transport();
    std::atomic<bool> done{false};
    // A datagram every 10 ms against a 0.2 s wait means that a time-out restarted by each arrival
    // would never run out. The thread stops only after the call has returned, so the noise covers
    // the whole wait.
    std::thread chatter([&] {
        LoopbackUdpSocket noisy;
        while (!done) {
            noisy.send_to(Bytes(12, 0x80), transport->local_rtp_port());
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    const auto started = std::chrono::steady_clock::now();
    // A failed EXPECT_THROW lets the test go on, so the thread is still joined; destroying a
    // joinable std::thread ends the process.
    EXPECT_THROW(transport->discover_public_endpoint("127.0.0.1", silent.port(), 0.2, 1), RtpTransportError);
    done = true;
    chatter.join();
    // The bound is far above 0.2 s, which leaves room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(StunDiscovery, RefusesBadArguments) {
    auto transport = bind_loopback_transport();
    using Call = std::function<void()>;
    // Each call has one bad argument. 70000 matters beside 0 because cut to 16 bits it becomes
    // 4464, a valid port, so the range must be checked on the full number.
    const std::pair<Call, const char*> cases[] = {
        {[&] { transport->discover_public_endpoint(" "); }, "stun_host cannot be empty."},
        {[&] { transport->discover_public_endpoint("127.0.0.1", 0); }, "stun_port must be between 1 and 65535."},
        {[&] { transport->discover_public_endpoint("127.0.0.1", 70000); }, "stun_port must be between 1 and 65535."},
        {[&] { transport->discover_public_endpoint("127.0.0.1", 3478, 0); }, "timeout_seconds must be greater than zero."},
        {[&] { transport->discover_public_endpoint("127.0.0.1", 3478, 1, 0); }, "retries must be greater than zero."},
    };
    for (const auto& [call, message] : cases) EXPECT_EQ(error_message<ValueError>(call), message);
}

TEST(StunDiscovery, LearnsTheMappedAddressFromCoturn) {
    const std::string turnserver = quorvel::testing::find_program("turnserver");
    QUORVEL_REQUIRE_PEER(!turnserver.empty(), "turnserver (Debian package coturn)");
    // Declared before the server, so the directory holding its log and pid file is destroyed after
    // the process object.
    quorvel::testing::TempDir dir;
    auto transport = bind_loopback_transport();
    std::optional<RtpPublicEndpoint> endpoint;
    std::unique_ptr<quorvel::testing::ChildProcess> server;
    // A port free when picked may be taken by another program before coturn binds it: coturn then
    // says so and keeps trying, and is started again on another port.
    for (int attempt = 0; attempt < 5 && !endpoint; ++attempt) {
        const int port = quorvel::testing::free_udp_and_tcp_port();
        server = std::make_unique<quorvel::testing::ChildProcess>(
            std::vector<std::string>{turnserver, "-n", "--listening-ip=127.0.0.1",
                                     "--listening-port=" + std::to_string(port), "--stun-only", "--no-cli", "--no-tls",
                                     "--no-dtls", "--relay-threads=1", "--simple-log",
                                     "--log-file=" + (dir / "turnserver.log").string(),
                                     "--pidfile=" + (dir / "turnserver.pid").string()},
            dir / "turnserver.out");
        // Tells a port clash, which is worth another round, from every other way the wait can end.
        bool port_taken = false;
        // Each look is one STUN exchange (coturn not listening yet answers nothing); the limit only
        // guards against a coturn that hangs.
        quorvel::testing::eventually(
            [&] {
                // Returning true ends the wait, not the test: a dead server leaves the endpoint
                // empty and the assertion below reports its log.
                if (!server->running()) return true;
                port_taken = server->log().find("Address already in use") != std::string::npos;
                if (port_taken) return true;
                try {
                    endpoint = transport->discover_public_endpoint("127.0.0.1", port, 0.2, 1);
                } catch (const RtpTransportError&) {
                    // not listening yet
                }
                return endpoint.has_value();
            },
            quorvel::testing::EVENT_WAIT);
        // Success, an early exit and a hang all leave the loop here; only a taken port goes on to
        // stop this server and start the next.
        if (!port_taken) break;
        server->stop();
    }
    ASSERT_TRUE(endpoint) << "coturn did not answer: " << server->log();
    // Nothing translates addresses on loopback, so the address coturn sees is the transport's own
    // address and RTP port.
    EXPECT_EQ(endpoint->host(), "127.0.0.1");
    EXPECT_EQ(endpoint->port(), transport->local_rtp_port());
    server->stop();
}
