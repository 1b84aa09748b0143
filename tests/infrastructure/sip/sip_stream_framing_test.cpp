#include <gtest/gtest.h>

#include <cstring>
#include <deque>

#include "infrastructure/sip/sip_network.hpp"
#include "infrastructure/sip/sip_registration_errors.hpp"

using namespace quorvel;
using namespace quorvel::infrastructure;

namespace {

// A stream that hands out its pieces one read at a time and then reports the end, recording how
// much each read asked for.
struct ScriptedStream {
    std::deque<std::string> pieces;
    std::vector<std::size_t> asked;

    std::size_t operator()(char* buffer, std::size_t size) {
        asked.push_back(size);
        if (pieces.empty()) return 0;
        std::string& front = pieces.front();
        std::size_t n = std::min(size, front.size());
        std::memcpy(buffer, front.data(), n);
        front.erase(0, n);
        if (front.empty()) pieces.pop_front();
        return n;
    }
};

std::string frame(std::deque<std::string> pieces, std::size_t max = 65535) {
    ScriptedStream stream{std::move(pieces), {}};
    return read_framed_sip_message(std::ref(stream), max);
}

}  // namespace

TEST(SipStreamFraming, TakesExactlyTheDeclaredBody) {
    const std::string head = "SIP/2.0 200 OK\r\nContent-Length: 5\r\n\r\n";
    EXPECT_EQ(frame({head + "hello"}), head + "hello");
    EXPECT_EQ(frame({head + "hello" + "SIP/2.0 200 OK\r\n\r\n"}), head + "hello");  // the rest is dropped
    EXPECT_EQ(frame({"SIP/2.0 200 OK\r\nContent-", "Length: 5\r\n", "\r\nhe", "llo"}), head + "hello");
}

TEST(SipStreamFraming, LengthHeaderVariants) {
    struct Case {
        std::string head_lines;
        std::string expected_body;
    } cases[] = {
        {"l: 0\r\n", ""},
        {"L : 3\r\n", "abc"},
        {"", ""},                               // no length header: head and separator alone
        {"Content-Length: -4\r\n", ""},         // negative counts as 0
        {"Content-Length: abc\r\n", ""},        // not an integer counts as 0
        {"Content-Length:  2 \r\nl: 5\r\n", "ab"},  // the first one wins
    };
    for (const auto& c : cases) {
        const std::string head = "SIP/2.0 200 OK\r\n" + c.head_lines + "\r\n";
        EXPECT_EQ(frame({head + "abcdefgh"}), head + c.expected_body) << c.head_lines;
    }
    // The status line is never read as a length header.
    EXPECT_EQ(frame({"l: 3\r\n\r\nabcdef"}), "l: 3\r\n\r\n");
}

TEST(SipStreamFraming, PeerClosingEarlyOrTooMuchData) {
    EXPECT_EQ(frame({"SIP/2.0 200 OK\r\nContent-Length: 10\r\n\r\nabc"}), "SIP/2.0 200 OK\r\nContent-Length: 10\r\n\r\nabc");
    EXPECT_EQ(frame({"SIP/2.0 200 OK\r\nVia: x"}), "SIP/2.0 200 OK\r\nVia: x");
    try {
        frame({});
        ADD_FAILURE() << "an empty stream was accepted";
    } catch (const SipConnectivityError& e) {
        EXPECT_STREQ(e.what(), "SIP endpoint returned an empty response.");
    }

    // Never more than 4096 bytes a read, never more than the limit in all.
    ScriptedStream endless{{std::string(20000, 'x')}, {}};
    EXPECT_EQ(read_framed_sip_message(std::ref(endless), 10000).size(), 10000u);
    for (std::size_t asked : endless.asked) EXPECT_LE(asked, 4096u);
    EXPECT_EQ(endless.asked.back(), 10000u - 2 * 4096u);
}
