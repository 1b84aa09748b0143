#include "infrastructure/sip/sip_requests.hpp"

#include <initializer_list>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"

namespace quorvel::infrastructure {

namespace {

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

int port_number(std::string_view digits) {
    long long value = 0;
    for (char c : digits) {
        value = value * 10 + (c - '0');
        if (value > 0x7fffffff) throw ValueError("outbound_proxy port is out of range: " + text::quoted(digits) + ".");
    }
    return static_cast<int>(value);
}

void require_header_safe(std::initializer_list<std::string_view> values) {
    for (auto v : values) {
        if (text::contains_control_characters(v)) {
            throw ValueError("SIP header values must not contain control characters.");
        }
    }
}

std::string upper_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

}  // namespace

SipHostPort sip_target_endpoint(std::string_view host, int port, const std::optional<std::string>& outbound_proxy) {
    if (!outbound_proxy) return SipHostPort{std::string(host), port};
    const std::string proxy = text::strip(*outbound_proxy);
    if (!proxy.empty() && proxy[0] == '[') {
        auto close = proxy.find(']');
        if (close != std::string::npos) {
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
    if (colon != std::string::npos && all_digits(std::string_view(proxy).substr(colon + 1))) {
        return SipHostPort{proxy.substr(0, colon), port_number(std::string_view(proxy).substr(colon + 1))};
    }
    return SipHostPort{proxy, port};
}

std::string random_sip_hex(std::size_t digits) { return Uuid::random_v4().hex().substr(0, digits); }

std::string sip_host_for_uri(const std::string& host) {
    if (host.find(':') != std::string::npos && !text::starts_with(host, "[")) return "[" + host + "]";
    return host;
}

std::string sip_contact_uri(const SipRegisterRequest& r) {
    const std::string scheme = r.transport == "tls" ? "sips" : "sip";
    return scheme + ":" + r.contact_user + "@" + sip_host_for_uri(r.local.host) + ":" + std::to_string(r.local.port) +
           ";transport=" + r.transport;
}

std::string build_register_request(const SipRegisterRequest& r) {
    require_header_safe({r.request_uri, r.transport, r.local.host, r.branch_hex, r.aor_user, r.domain, r.from_tag,
                         r.call_id, r.contact_user, r.contact_uri.value_or("")});
    if (r.authorization_header) require_header_safe({*r.authorization_header, r.authorization_value.value_or("")});

    const std::string local = sip_host_for_uri(r.local.host) + ":" + std::to_string(r.local.port);
    const std::string expires = std::to_string(r.expires);
    std::string m;
    m += "REGISTER " + r.request_uri + " SIP/2.0\r\n";
    m += "Via: SIP/2.0/" + upper_ascii(r.transport) + " " + local + ";branch=z9hG4bK-" + r.branch_hex + ";rport\r\n";
    m += "Max-Forwards: 70\r\n";
    m += "From: <sip:" + r.aor_user + "@" + r.domain + ">;tag=" + r.from_tag + "\r\n";
    m += "To: <sip:" + r.aor_user + "@" + r.domain + ">\r\n";
    m += "Call-ID: " + r.call_id + "\r\n";
    m += "CSeq: " + std::to_string(r.cseq) + " REGISTER\r\n";
    m += "Contact: <" + r.contact_uri.value_or(sip_contact_uri(r)) + ">;expires=" + expires + "\r\n";
    m += "Expires: " + expires + "\r\n";
    m += "User-Agent: " + std::string(SIP_USER_AGENT) + "\r\n";
    if (r.authorization_header && r.authorization_value) {
        m += *r.authorization_header + ": " + *r.authorization_value + "\r\n";
    }
    m += "Content-Length: 0\r\n\r\n";
    return m;
}

std::string build_options_request(const SipOptionsRequest& r) {
    require_header_safe({r.target_host, r.transport, r.local.host, r.branch_hex, r.from_user, r.domain, r.tag, r.call_id});
    const std::string local = sip_host_for_uri(r.local.host) + ":" + std::to_string(r.local.port);
    std::string m;
    m += "OPTIONS sip:" + r.target_host + " SIP/2.0\r\n";
    m += "Via: SIP/2.0/" + upper_ascii(r.transport) + " " + local + ";branch=z9hG4bK-" + r.branch_hex + ";rport\r\n";
    m += "Max-Forwards: 70\r\n";
    m += "From: <sip:" + r.from_user + "@" + r.domain + ">;tag=" + r.tag + "\r\n";
    m += "To: <sip:" + r.target_host + ">\r\n";
    m += "Call-ID: " + r.call_id + "\r\n";
    m += "CSeq: 1 OPTIONS\r\n";
    m += "User-Agent: " + std::string(SIP_USER_AGENT) + "\r\n";
    m += "Accept: application/sdp\r\n";
    m += "Content-Length: 0\r\n\r\n";
    return m;
}

}  // namespace quorvel::infrastructure
