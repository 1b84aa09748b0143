/*
 * Feeds fixed text to the SIP call message functions and checks the returned fields and strings,
 * with no socket involved. The first two tests share one constant request: one reads it field by
 * field, the other parses it and builds a reply from the result. The offer test goes the opposite
 * way, building SDP and handing it to the media parser. The rest check built requests and the
 * cleaning of dialled numbers and display names.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/errors.hpp"
#include "infrastructure/media/sdp_answer.hpp"
#include "infrastructure/sip/sip_call_messages.hpp"
#include "tests/support/error_message.hpp"

using namespace quorvel;
using namespace quorvel::infrastructure;
using quorvel::testing::error_message;

namespace {

// Mixes compact header names with full ones, puts two values on one Via line and on one
// Record-Route line, and hides a comma inside the quoted To name. The tests below depend on each
// of these.
const std::string BYE =
    "BYE sip:alice@127.0.0.1:5062;transport=udp SIP/2.0\r\n"
    "v: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bKproxy, SIP/2.0/UDP 127.0.0.1:5080;branch=z9hG4bKua;rport=5080\r\n"
    "f: <sip:gw@127.0.0.1:5080>;tag=far\r\n"
    "t: \"Front, desk\" <sip:alice@kamailio.test;transport=udp>;tag=near\r\n"
    "i: abc@127.0.0.1\r\n"
    "CSeq: 7 BYE\r\n"
    "Record-Route: <sip:127.0.0.1:5060;lr;r2=on>,<sip:10.0.0.1;lr>\r\n"
    "l: 0\r\n\r\n";

}  // namespace

TEST(SipCallMessages, ReadsARequestWithCompactAndCombinedHeaders) {
    const SipIncomingRequest request = parse_sip_request(BYE);
    EXPECT_EQ(request.method(), "BYE");
    EXPECT_EQ(request.request_uri(), "sip:alice@127.0.0.1:5062;transport=udp");
    const auto vias = sip_header_values(request.headers(), "Via");
    // One "v:" line must yield two entries under the full name. ASSERT stops the test here, before
    // vias[1] is read.
    ASSERT_EQ(vias.size(), 2u);
    EXPECT_EQ(sip_header_parameter(vias[1], "branch"), "z9hG4bKua");
    EXPECT_EQ(sip_header_values(request.headers(), "record-route"),
              (std::vector<std::string>{"<sip:127.0.0.1:5060;lr;r2=on>", "<sip:10.0.0.1;lr>"}));
    // A comma inside a quoted display name does not split a To.
    const auto to = sip_first_header(request.headers(), "to");
    EXPECT_EQ(sip_header_parameter(*to, "tag"), "near");
    EXPECT_EQ(sip_address_uri(*to), "sip:alice@kamailio.test;transport=udp");
    EXPECT_EQ(sip_header_parameter("<sip:a@b;tag=inside>", "tag"), std::nullopt) << "URI parameters are not header ones";
    // Without angle brackets the first semicolon ends the URI, so expires=30 is cut off; inside
    // brackets, as in the To above, transport=udp stays.
    EXPECT_EQ(sip_address_uri("sip:far@10.0.0.2:5060;expires=30"), "sip:far@10.0.0.2:5060");
    const auto cseq = parse_sip_cseq(*sip_first_header(request.headers(), "cseq"));
    ASSERT_TRUE(cseq);
    EXPECT_EQ(cseq->number, 7);
    EXPECT_EQ(cseq->method, "BYE");
    // A bad number gives an empty result, whereas a bad start line throws.
    EXPECT_FALSE(parse_sip_cseq("seven BYE"));

    EXPECT_TRUE(is_sip_response("SIP/2.0 200 OK\r\n\r\n"));
    EXPECT_FALSE(is_sip_response(BYE));
    // In turn: a wrong protocol, a lone method, a space inside the method, and an empty start
    // line.
    for (const char* bad : {"BYE sip:a@b HTTP/1.1\r\n\r\n", "BYE\r\n\r\n", "B Y sip:a SIP/2.0\r\n\r\n", "\r\n"}) {
        EXPECT_THROW(parse_sip_request(bad), ValueError) << bad;
    }
}

TEST(SipCallMessages, AnswersARequestWithItsOwnHeadersAndOurTag) {
    const SipIncomingRequest request = parse_sip_request(BYE);
    const std::string reply = build_sip_call_response(request, 200, "OK", std::string("other"));
    // rfind from position 0 can match only at the start, so this is a prefix check.
    EXPECT_EQ(reply.rfind("SIP/2.0 200 OK\r\n", 0), 0u);
    // The combined line comes back as separate Via lines in the same order, which a reply needs to
    // retrace its path.
    EXPECT_NE(reply.find("Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bKproxy\r\nVia: SIP/2.0/UDP 127.0.0.1:5080"),
              std::string::npos);
    EXPECT_NE(reply.find(";tag=near\r\n"), std::string::npos) << "a To that has its tag keeps it";
    EXPECT_EQ(reply.find("other"), std::string::npos);
    EXPECT_NE(reply.find("Call-ID: abc@127.0.0.1\r\nCSeq: 7 BYE\r\n"), std::string::npos);
    EXPECT_NE(reply.find("Content-Length: 0\r\n\r\n"), std::string::npos);

    // This To has no tag, so the supplied one is appended after the closing bracket.
    const SipIncomingRequest options = parse_sip_request(
        "OPTIONS sip:a@b SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=x\r\nFrom: <sip:b@c>;tag=1\r\nTo: <sip:a@b>\r\n"
        "Call-ID: x\r\nCSeq: 1 OPTIONS\r\n\r\n");
    EXPECT_NE(build_sip_call_response(options, 200, "OK", std::string("mine")).find("To: <sip:a@b>;tag=mine\r\n"),
              std::string::npos);
}

TEST(SipCallMessages, TheOfferNegotiatesWithTheMediaSessionsOwnParser) {
    const std::string offer = build_sdp_offer(SdpOffer{"198.51.100.7", 20002, 42, 1});
    const SipRemoteMedia media = parse_remote_sdp(offer);
    EXPECT_EQ(media.host(), "198.51.100.7");
    EXPECT_EQ(media.port(), 20002);
    // Payload type 0, PCMU, is listed ahead of 8, PCMA, in the offer.
    EXPECT_EQ(media.codec().name(), "PCMU");
    EXPECT_EQ(media.telephone_event_payload_type(), 101);
    EXPECT_NE(offer.find("m=audio 20002 RTP/AVP 0 8 101\r\n"), std::string::npos);
    EXPECT_NE(offer.find("a=rtpmap:8 PCMA/8000\r\n"), std::string::npos);
    EXPECT_NE(offer.find("a=sendrecv\r\n"), std::string::npos);
    // An IPv6 host changes the address type on the c= line to IP6.
    EXPECT_NE(build_sdp_offer(SdpOffer{"2001:db8::7", 20000, 1, 1}).find("c=IN IP6 2001:db8::7\r\n"), std::string::npos);
    // The line break in the host would start a second m= line, so the builder throws.
    EXPECT_THROW(build_sdp_offer(SdpOffer{"host\r\nm=video 1 RTP/AVP 0", 20000, 1, 1}), ValueError);
}

TEST(SipCallMessages, RequestsCarryTheirRoutesAndRefuseInjectedLines) {
    SipCallRequest r;
    r.method = "BYE";
    r.request_uri = "sip:gw@127.0.0.1:5080";
    r.transport = "udp";
    r.local = {"127.0.0.1", 5062};
    r.branch = "z9hG4bK-1";
    r.from = "<sip:alice@kamailio.test>;tag=near";
    r.to = "<sip:+49301@kamailio.test>;tag=far";
    r.call_id = "abc@127.0.0.1";
    r.cseq = 3;
    r.routes = {"<sip:127.0.0.1:5060;lr>"};
    const std::string bye = build_sip_call_request(r);
    // The lower-case transport is written as UDP, and rport is added though no field asks for it.
    EXPECT_EQ(bye.rfind("BYE sip:gw@127.0.0.1:5080 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5062;branch=z9hG4bK-1;rport\r\n",
                        0),
              0u);
    EXPECT_NE(bye.find("Route: <sip:127.0.0.1:5060;lr>\r\n"), std::string::npos);
    EXPECT_NE(bye.find("CSeq: 3 BYE\r\n"), std::string::npos);
    EXPECT_NE(bye.find("Content-Length: 0\r\n\r\n"), std::string::npos);

    // Only To changes after a successful build, so the throw can come from nothing else.
    r.to = "<sip:1@x>\r\nX-Injected: yes";
    EXPECT_THROW(build_sip_call_request(r), ValueError);
}

TEST(SipCallMessages, ADialledNumberBecomesAPlainSipUser) {
    EXPECT_EQ(sip_dial_user(" +4930123456 "), "+4930123456");
    EXPECT_EQ(sip_dial_user("2001"), "2001");
    // "#" cannot stand bare in a SIP user part and becomes %23, its ASCII code in hex; "*" can and
    // stays.
    EXPECT_EQ(sip_dial_user("*21#"), "*21%23");
    // Outer spaces are trimmed, but an inner one is refused, as are characters that would end the
    // user part or start a new header.
    for (const char* bad : {"100@evil.example", "1;transport=tcp", "1>", "1 2", "1\r\nX: y"}) {
        EXPECT_EQ(error_message<ValueError>([&] { sip_dial_user(bad); }),
                  "remote_number cannot be used as a SIP user name.")
            << bad;
    }
    // Each quote and backslash gains a backslash before the whole name is wrapped in quotes.
    EXPECT_EQ(sip_quoted_display_name("Desk \"A\" \\ 1"), "\"Desk \\\"A\\\" \\\\ 1\"");
}
