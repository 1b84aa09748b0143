/*
 * Feeds raw text to the SIP response parser and checks the status, headers and body it extracts,
 * or the exact message when it refuses. It covers where the parser is lenient, as with odd header
 * lines and bad UTF-8, and where it is strict, as with the version and status code.
 */
#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "infrastructure/sip/sip_message.hpp"
#include "tests/support/error_message.hpp"

using namespace quorvel;
using namespace quorvel::infrastructure;

// The input mixes a repeated header in different case, a space before the colon, a folded line and
// a line with no colon.
TEST(SipResponseParser, ReadsStatusHeadersAndBody) {
    const std::string wire =
        "SIP/2.0 200 OK  \r\n"
        "Via: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK-1\r\n"
        "VIA : SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bK-2\r\n"
        "Subject: first part\r\n"
        "\tsecond part\r\n"
        "no colon here\r\n"
        "l: 5\r\n"
        "\r\n"
        "hello\r\n\r\nworld";
    SipResponse r = parse_sip_response(wire);
    EXPECT_EQ(r.status_code(), 200);
    EXPECT_EQ(r.reason(), "OK");
    ASSERT_EQ(r.headers().at("via").size(), 2u);
    EXPECT_EQ(r.headers().at("via")[0], "SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK-1");
    EXPECT_EQ(r.headers().at("via")[1], "SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bK-2");
    EXPECT_EQ(r.first_header("  Via "), "SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK-1");
    EXPECT_EQ(r.first_header("subject"), "first part second part");
    // Header names are kept as sent; a lookup finds a header under its full or its compact name.
    EXPECT_EQ(r.headers().count("l"), 1u);
    EXPECT_EQ(r.first_header("l"), "5");
    EXPECT_EQ(r.first_header("Content-Length"), "5");
    // Just via, subject and l remain: the line without a colon is dropped without failing the
    // parse.
    EXPECT_EQ(r.headers().size(), 3u);
    // The first blank line ends the head and later ones belong to the body. The length of 5 does
    // not cut the body to "hello" here.
    EXPECT_EQ(r.body(), "hello\r\n\r\nworld");
}

TEST(SipResponseParser, StatusLineVariants) {
    // Neither a reason nor a line end is required.
    SipResponse no_reason = parse_sip_response("SIP/2.0 404");
    EXPECT_EQ(no_reason.status_code(), 404);
    EXPECT_EQ(no_reason.reason(), "");
    EXPECT_EQ(no_reason.body(), "");

    SipResponse long_reason = parse_sip_response("SIP/2.0 486 Busy  Here\r\n\r\n");
    // Only the first space after the code separates; the double space inside the reason survives.
    EXPECT_EQ(long_reason.reason(), "Busy  Here");

    // A lone LF does not end a line: it stays inside the reason.
    SipResponse lf = parse_sip_response("SIP/2.0 100 Trying\nX-Foo: bar\r\n\r\n");
    EXPECT_EQ(lf.reason(), "Trying\nX-Foo: bar");
    EXPECT_TRUE(lf.headers().empty());

    // Invalid UTF-8 in the head is replaced, not refused.
    SipResponse bad_utf8 = parse_sip_response("SIP/2.0 200 O\xffK\r\n\r\n");
    EXPECT_EQ(bad_utf8.reason(), "O\xEF\xBF\xBDK");
}

TEST(SipResponseParser, RefusesWhatIsNotASipResponse) {
    // Two spaces after the version leave an empty status code, a number too large for an int is
    // reported like any other bad code, and a 300 character line is quoted only up to 160.
    struct Case {
        std::string wire, message;
    } cases[] = {
        {"", "SIP response is empty."},
        {"HTTP/1.1 200 OK\r\n\r\n", "Response is not a SIP/2.0 response: HTTP/1.1 200 OK"},
        {"SIP/2.0\r\n\r\n", "Response is not a SIP/2.0 response: SIP/2.0"},
        {"sip/2.0 200 OK", "Response is not a SIP/2.0 response: sip/2.0 200 OK"},
        {"SIP/2.0 abc OK", "Invalid SIP status code: 'abc'."},
        {"SIP/2.0  200 OK", "Invalid SIP status code: ''."},
        {"SIP/2.0 99999999999999999999 OK", "Invalid SIP status code: '99999999999999999999'."},
        {std::string(300, 'x'), "Response is not a SIP/2.0 response: " + std::string(160, 'x')},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quorvel::testing::error_message<ValueError>([&] { parse_sip_response(c.wire); }), c.message);
    }
}
