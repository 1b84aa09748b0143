/*
 * Checks the text of the REGISTER and OPTIONS requests the builders produce, and the helpers that
 * feed them: target selection, identifiers and host formatting. The tests fill a request struct,
 * build it and compare either the whole message or the lines that matter. Identifiers are passed
 * in as fields rather than drawn by the builders, which is what makes byte-exact comparison
 * possible. Values that could break the header structure, and proxy ports out of range, must end
 * in a ValueError.
 */
#include <gtest/gtest.h>

#include <regex>

#include "common/errors.hpp"
#include "infrastructure/sip/sip_requests.hpp"

using namespace quorvel;
using namespace quorvel::infrastructure;

namespace {

// A complete plain UDP registration with fixed identifiers. Tests copy it and change just the
// fields they are about, so a change here alters the expected text in several of them.
SipRegisterRequest sample_register() {
    SipRegisterRequest r;
    r.request_uri = "sip:kamailio.test";
    r.transport = "udp";
    r.local = {"127.0.0.1", 40000};
    r.branch_hex = "0123456789abcdef0123456789abcdef";
    r.aor_user = "alice";
    r.domain = "kamailio.test";
    r.from_tag = "a1b2c3d4e5f6";
    r.call_id = "fedcba9876543210fedcba9876543210@127.0.0.1";
    r.cseq = 1;
    r.contact_user = "alice";
    r.expires = 300;
    return r;
}

}  // namespace

// The one transport value "udp" appears in upper case in Via and in lower case in Contact, and
// expires is written twice, as a Contact parameter and as its own header. The builder puts the
// z9hG4bK- prefix before the branch; the field holds the hex digits alone.
TEST(SipRequests, RegisterIsByteExact) {
    EXPECT_EQ(build_register_request(sample_register()),
              "REGISTER sip:kamailio.test SIP/2.0\r\n"
              "Via: SIP/2.0/UDP 127.0.0.1:40000;branch=z9hG4bK-0123456789abcdef0123456789abcdef;rport\r\n"
              "Max-Forwards: 70\r\n"
              "From: <sip:alice@kamailio.test>;tag=a1b2c3d4e5f6\r\n"
              "To: <sip:alice@kamailio.test>\r\n"
              "Call-ID: fedcba9876543210fedcba9876543210@127.0.0.1\r\n"
              "CSeq: 1 REGISTER\r\n"
              "Contact: <sip:alice@127.0.0.1:40000;transport=udp>;expires=300\r\n"
              "Expires: 300\r\n"
              "User-Agent: Quorvel-Platform/Phase3\r\n"
              "Content-Length: 0\r\n"
              "\r\n");
}

// Differs from the sample in ways that show which field feeds which line: aor_user goes to From
// and To while contact_user goes to Contact. TLS turns the contact scheme into sips, the IPv6
// address gains brackets in Via and Contact, and the Call-ID is copied as given. The authorization
// value is written under whichever header name the caller chose.
TEST(SipRequests, AuthenticatedTlsRegisterOverIpv6) {
    SipRegisterRequest r = sample_register();
    r.transport = "tls";
    r.local = {"::1", 5061};
    r.call_id = "fedcba9876543210fedcba9876543210@::1";
    r.aor_user = "public";
    r.contact_user = "alice";
    r.cseq = 2;
    r.expires = 0;
    r.authorization_header = "Proxy-Authorization";
    r.authorization_value = "Digest username=\"alice\"";
    EXPECT_EQ(build_register_request(r),
              "REGISTER sip:kamailio.test SIP/2.0\r\n"
              "Via: SIP/2.0/TLS [::1]:5061;branch=z9hG4bK-0123456789abcdef0123456789abcdef;rport\r\n"
              "Max-Forwards: 70\r\n"
              "From: <sip:public@kamailio.test>;tag=a1b2c3d4e5f6\r\n"
              "To: <sip:public@kamailio.test>\r\n"
              "Call-ID: fedcba9876543210fedcba9876543210@::1\r\n"
              "CSeq: 2 REGISTER\r\n"
              "Contact: <sips:alice@[::1]:5061;transport=tls>;expires=0\r\n"
              "Expires: 0\r\n"
              "User-Agent: Quorvel-Platform/Phase3\r\n"
              "Proxy-Authorization: Digest username=\"alice\"\r\n"
              "Content-Length: 0\r\n"
              "\r\n");
}

TEST(SipRequests, DeregistrationNamesTheBindingItRemoves) {
    SipRegisterRequest r = sample_register();
    // With no contact_uri set, the contact is derived from the user, local address and transport.
    EXPECT_EQ(sip_contact_uri(r), "sip:alice@127.0.0.1:40000;transport=udp");
    r.expires = 0;
    // The removal leaves from another local port than the registration did, 40002 instead of
    // 40000. A contact derived from the new port would name a binding that was never made, so the
    // stored contact_uri has to take precedence, while Via still shows the port in use now.
    r.local = {"127.0.0.1", 40002};
    r.contact_uri = "sip:alice@127.0.0.1:40000;transport=udp";
    const std::string wire = build_register_request(r);
    EXPECT_NE(wire.find("\r\nContact: <sip:alice@127.0.0.1:40000;transport=udp>;expires=0\r\nExpires: 0\r\n"),
              std::string::npos)
        << wire;
    EXPECT_NE(wire.find("Via: SIP/2.0/UDP 127.0.0.1:40002;"), std::string::npos);
}

// No sequence number is set on the request, and the expected text carries CSeq 1. The single tag
// goes to From; To has none.
TEST(SipRequests, OptionsIsByteExact) {
    SipOptionsRequest r;
    r.target_host = "::1";
    r.transport = "tcp";
    r.local = {"::1", 41000};
    r.branch_hex = "00112233445566778899aabbccddeeff";
    r.from_user = "alice";
    r.domain = "kamailio.test";
    r.tag = "0a0b0c0d0e0f";
    r.call_id = "ffeeddccbbaa99887766554433221100@::1";
    EXPECT_EQ(build_options_request(r),
              "OPTIONS sip:::1 SIP/2.0\r\n"
              "Via: SIP/2.0/TCP [::1]:41000;branch=z9hG4bK-00112233445566778899aabbccddeeff;rport\r\n"
              "Max-Forwards: 70\r\n"
              "From: <sip:alice@kamailio.test>;tag=0a0b0c0d0e0f\r\n"
              "To: <sip:::1>\r\n"
              "Call-ID: ffeeddccbbaa99887766554433221100@::1\r\n"
              "CSeq: 1 OPTIONS\r\n"
              "User-Agent: Quorvel-Platform/Phase3\r\n"
              "Accept: application/sdp\r\n"
              "Content-Length: 0\r\n"
              "\r\n");
}

TEST(SipRequests, RefusesValuesThatWouldAddHeaderLines) {
    // Covers CR and LF together, each of them alone, and a NUL. The NUL case passes its length of
    // 3 because a plain literal would end at the zero byte and leave a harmless "a".
    for (auto poison : {std::string("alice\r\nX-Evil: 1"), std::string("alice\nX"), std::string("alice\rX"),
                        std::string("a\0b", 3)}) {
        SipRegisterRequest r = sample_register();
        r.aor_user = poison;
        EXPECT_THROW(build_register_request(r), ValueError);
        // Starts again from a good request, so that the second refusal can come only from the
        // authorization value.
        r = sample_register();
        r.authorization_header = "Authorization";
        r.authorization_value = "Digest " + poison;
        EXPECT_THROW(build_register_request(r), ValueError);
        SipOptionsRequest o;
        o.target_host = poison;
        EXPECT_THROW(build_options_request(o), ValueError);
    }
}

TEST(SipRequests, TargetEndpointFromHostOrOutboundProxy) {
    // A proxy, when present, replaces the host, and its port defaults to 5060. Without brackets, a
    // suffix that is not a number is no port: "proxy.test:abc" stays whole as the host.
    struct Case {
        std::optional<std::string> proxy;
        std::string host;
        int port;
    } cases[] = {
        {std::nullopt, "sip.example.test", 5060},
        {std::string("proxy.test"), "proxy.test", 5060},
        {std::string(" proxy.test:5080 "), "proxy.test", 5080},
        {std::string("[2001:db8::1]"), "2001:db8::1", 5060},
        {std::string("[2001:db8::1]:7000"), "2001:db8::1", 7000},
        {std::string("proxy.test:abc"), "proxy.test:abc", 5060},
        {std::string("proxy.test;lr"), "proxy.test;lr", 5060},
        {std::string("[2001:db8::ab"), "[2001:db8::ab", 5060},  // no closing bracket: read like any other text
    };
    for (const auto& c : cases) {
        SipHostPort t = sip_target_endpoint("sip.example.test", 5060, c.proxy);
        EXPECT_EQ(t.host, c.host) << c.proxy.value_or("(none)");
        EXPECT_EQ(t.port, c.port) << c.proxy.value_or("(none)");
    }
    // After a closing bracket the rule is stricter: what follows the colon must be a port, so both
    // text and nothing at all are refused rather than taken as part of the host.
    EXPECT_THROW(sip_target_endpoint("h", 5060, std::string("[2001:db8::1]:sip")), ValueError);
    EXPECT_THROW(sip_target_endpoint("h", 5060, std::string("[2001:db8::1]:")), ValueError);
    // A port beyond 16 bits would be cut to another one (70000 becomes 4464) on the way out.
    for (const char* proxy : {"proxy.test:70000", "proxy.test:65536", "[2001:db8::1]:70000", "proxy.test:0"}) {
        EXPECT_THROW(sip_target_endpoint("h", 5060, std::string(proxy)), ValueError) << proxy;
    }
    // The highest port that fits in 16 bits is still accepted, which pins the limit from both
    // sides together with 65536 above.
    EXPECT_EQ(sip_target_endpoint("h", 5060, std::string("proxy.test:65535")).port, 65535);
}

// The argument of random_sip_hex counts hex digits, not bytes, and is 32 when left out.
TEST(SipRequests, IdentifiersAreFreshLowerCaseHex) {
    std::string a = random_sip_hex(), b = random_sip_hex();
    EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{32}")));
    EXPECT_NE(a, b);
    EXPECT_TRUE(std::regex_match(random_sip_hex(12), std::regex("[0-9a-f]{12}")));
    EXPECT_EQ(sip_host_for_uri("::1"), "[::1]");
    // A host that already has brackets is returned unchanged, so applying the helper twice does no
    // harm.
    EXPECT_EQ(sip_host_for_uri("[::1]"), "[::1]");
    EXPECT_EQ(sip_host_for_uri("127.0.0.1"), "127.0.0.1");
}
