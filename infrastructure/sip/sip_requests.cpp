/*
 * Works out the host and port that SIP requests go to and assembles the text of REGISTER and
 * OPTIONS requests. No state is kept between calls: the result depends on the arguments alone,
 * except for the random identifiers. The socket has to exist before a request is built, because
 * Via and the default Contact carry its local address. Each builder adds its headers in order to a
 * SipMessageWriter and takes the text from finish().
 */
#include "infrastructure/sip/sip_requests.hpp"

#include "common/errors.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "infrastructure/sip/sip_message.hpp"

namespace quorvel::infrastructure {

namespace {

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Expects text that all_digits has accepted, since each character is converted without a check.
// The range is tested after every digit, so a very long number throws before it can overflow:
// "70000" passes at 7000 and throws at 70000. Leading zeros are harmless: "05060" gives 5060.
int port_number(std::string_view digits) {
    long long value = 0;
    for (char c : digits) {
        value = value * 10 + (c - '0');
        if (value > 65535) throw ValueError("outbound_proxy port is out of range: " + text::quoted(digits) + ".");
    }
    if (value == 0) throw ValueError("outbound_proxy port is out of range: " + text::quoted(digits) + ".");
    return static_cast<int>(value);
}

}  // namespace

SipHostPort sip_target_endpoint(std::string_view host, int port, const std::optional<std::string>& outbound_proxy) {
    if (!outbound_proxy) return SipHostPort{std::string(host), port};
    const std::string proxy = text::strip(*outbound_proxy);
    if (!proxy.empty() && proxy[0] == '[') {
        auto close = proxy.find(']');
        if (close != std::string::npos) {
            // The brackets are dropped, so "[2001:db8::1]:5070" gives host "2001:db8::1" and port
            // 5070; sip_host_for_uri puts them back where a URI needs them.
            std::string inner = proxy.substr(1, close - 1);
            std::string rest = proxy.substr(close + 1);
            if (!rest.empty() && rest[0] == ':') {
                std::string digits = text::strip(rest.substr(1));
                if (!all_digits(digits)) {
                    throw ValueError("outbound_proxy port is not a number: " + text::quoted(rest.substr(1)) + ".");
                }
                return SipHostPort{inner, port_number(digits)};
            }
            return SipHostPort{inner, port};
        }
    }
    auto colon = proxy.rfind(':');
    // A suffix that is not all digits is not taken as a port: the whole text is then the host,
    // with the provider's port.
    if (colon != std::string::npos && all_digits(std::string_view(proxy).substr(colon + 1))) {
        return SipHostPort{proxy.substr(0, colon), port_number(std::string_view(proxy).substr(colon + 1))};
    }
    return SipHostPort{proxy, port};
}

// Asking for more digits than the UUID's hex text holds gives just that text, because substr stops
// at the end.
std::string random_sip_hex(std::size_t digits) { return Uuid::random_v4().hex().substr(0, digits); }

std::string sip_host_for_uri(const std::string& host) {
    // A colon marks an IPv6 literal, as host names and IPv4 addresses have none. A host that
    // already starts with a bracket is left alone, so applying this twice does no harm.
    if (host.find(':') != std::string::npos && !text::starts_with(host, "[")) return "[" + host + "]";
    return host;
}

std::string sip_via_value(std::string_view transport, const SipHostPort& local, std::string_view branch) {
    std::string upper(transport);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return "SIP/2.0/" + upper + " " + sip_host_for_uri(local.host) + ":" + std::to_string(local.port) +
           ";branch=" + std::string(branch) + ";rport";
}

std::string sip_contact_uri(const SipRegisterRequest& r) {
    // The comparison is exact, so the transport must be given in lower case for "sips" to be
    // chosen.
    const std::string scheme = r.transport == "tls" ? "sips" : "sip";
    return scheme + ":" + r.contact_user + "@" + sip_host_for_uri(r.local.host) + ":" + std::to_string(r.local.port) +
           ";transport=" + r.transport;
}

std::string build_register_request(const SipRegisterRequest& r) {
    const std::string expires = std::to_string(r.expires);
    auto m = SipMessageWriter::request("REGISTER", r.request_uri);
    m.header("Via", sip_via_value(r.transport, r.local, "z9hG4bK-" + r.branch_hex));
    m.header("Max-Forwards", "70");
    m.header("From", "<sip:" + r.aor_user + "@" + r.domain + ">;tag=" + r.from_tag);
    m.header("To", "<sip:" + r.aor_user + "@" + r.domain + ">");
    m.header("Call-ID", r.call_id);
    m.header("CSeq", std::to_string(r.cseq) + " REGISTER");
    m.header("Contact", "<" + r.contact_uri.value_or(sip_contact_uri(r)) + ">;expires=" + expires);
    // Both bindings travel in one request: expires=0 on this second Contact removes the old one,
    // while the first Contact carries its own expires parameter.
    if (r.replaced_contact_uri) m.header("Contact", "<" + *r.replaced_contact_uri + ">;expires=0");
    m.header("Expires", expires);
    m.header("User-Agent", SIP_USER_AGENT);
    // The two fields work as a pair; with either one unset the request goes out without
    // credentials, as a first REGISTER does before its challenge.
    if (r.authorization_header && r.authorization_value) m.header(*r.authorization_header, *r.authorization_value);
    return m.finish();
}

std::string build_options_request(const SipOptionsRequest& r) {
    auto m = SipMessageWriter::request("OPTIONS", "sip:" + r.target_host);
    m.header("Via", sip_via_value(r.transport, r.local, "z9hG4bK-" + r.branch_hex));
    m.header("Max-Forwards", "70");
    m.header("From", "<sip:" + r.from_user + "@" + r.domain + ">;tag=" + r.tag);
    m.header("To", "<sip:" + r.target_host + ">");
    m.header("Call-ID", r.call_id);
    m.header("CSeq", "1 OPTIONS");
    m.header("User-Agent", SIP_USER_AGENT);
    m.header("Accept", "application/sdp");
    return m.finish();
}

}  // namespace quorvel::infrastructure
