#include "infrastructure/sip/sip_call_messages.hpp"

#include <initializer_list>

#include "common/env.hpp"
#include "common/errors.hpp"
#include "common/text.hpp"
#include "infrastructure/sip/sip_requests.hpp"

namespace quorvel::infrastructure {

namespace {

constexpr std::string_view CRLF = "\r\n";

std::string_view compact_form(std::string_view name) {
    static const std::pair<std::string_view, std::string_view> forms[] = {
        {"via", "v"}, {"from", "f"}, {"to", "t"}, {"call-id", "i"}, {"contact", "m"},
        {"content-length", "l"}, {"content-type", "c"}, {"supported", "k"}, {"subject", "s"},
    };
    for (const auto& [full, compact] : forms) {
        if (full == name) return compact;
    }
    return {};
}

// Headers whose values may be combined on one line, separated by commas.
bool is_list_header(std::string_view name) {
    return name == "via" || name == "route" || name == "record-route" || name == "contact";
}

// Splits at commas that stand outside double quotes and angle brackets.
std::vector<std::string> split_list_value(std::string_view value) {
    std::vector<std::string> out;
    bool in_quotes = false;
    int angle = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (in_quotes) {
            if (c == '\\') ++i;
            else if (c == '"') in_quotes = false;
        } else if (c == '"') {
            in_quotes = true;
        } else if (c == '<') {
            ++angle;
        } else if (c == '>' && angle > 0) {
            --angle;
        } else if (c == ',' && angle == 0) {
            out.push_back(text::strip(value.substr(start, i - start)));
            start = i + 1;
        }
    }
    out.push_back(text::strip(value.substr(start)));
    std::erase_if(out, [](const std::string& s) { return s.empty(); });
    return out;
}

void require_header_safe(std::initializer_list<std::string_view> values) {
    for (auto v : values) {
        if (text::contains_control_characters(v)) {
            throw ValueError("SIP header values must not contain control characters.");
        }
    }
}

bool is_token_character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("-.!%*_+`'~").find(c) != std::string_view::npos;
}

std::string upper_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

std::string via_line(const std::string& transport, const SipHostPort& local, const std::string& branch) {
    return "SIP/2.0/" + upper_ascii(transport) + " " + sip_host_for_uri(local.host) + ":" +
           std::to_string(local.port) + ";branch=" + branch + ";rport";
}

}  // namespace

bool is_sip_response(std::string_view payload) { return text::starts_with(payload, "SIP/2.0 "); }

SipIncomingRequest parse_sip_request(std::string_view payload) {
    const auto line_end = payload.find(CRLF);
    const std::string_view request_line = payload.substr(0, line_end);
    const auto first = request_line.find(' ');
    const auto last = request_line.rfind(' ');
    if (first == std::string_view::npos || first == last || request_line.substr(last + 1) != "SIP/2.0") {
        throw ValueError("Not a SIP/2.0 request.");
    }
    std::string method(request_line.substr(0, first));
    for (char c : method) {
        if (!is_token_character(c)) throw ValueError("Not a SIP/2.0 request.");
    }
    std::string uri(request_line.substr(first + 1, last - first - 1));
    if (uri.empty() || uri.find_first_of(" \t") != std::string::npos) throw ValueError("Not a SIP/2.0 request.");
    // Headers and body follow the same rules in requests and responses: the response parser reads
    // them once the request line is replaced by a status line.
    std::string as_response = "SIP/2.0 0 request";
    if (line_end != std::string_view::npos) as_response += payload.substr(line_end);
    SipResponse parsed = parse_sip_response(as_response);
    return SipIncomingRequest(std::move(method), std::move(uri), parsed.headers(), parsed.body());
}

std::vector<std::string> sip_header_values(const SipResponse::Headers& headers, std::string_view name) {
    const std::string full = text::lower(text::strip(name));
    std::vector<std::string> out;
    for (std::string_view key : {std::string_view(full), compact_form(full)}) {
        if (key.empty()) continue;
        auto it = headers.find(std::string(key));
        if (it == headers.end()) continue;
        for (const auto& value : it->second) {
            if (is_list_header(full)) {
                for (auto& part : split_list_value(value)) out.push_back(std::move(part));
            } else {
                out.push_back(value);
            }
        }
    }
    return out;
}

std::optional<std::string> sip_first_header(const SipResponse::Headers& headers, std::string_view name) {
    auto values = sip_header_values(headers, name);
    if (values.empty()) return std::nullopt;
    return values.front();
}

std::optional<std::string> sip_header_parameter(std::string_view value, std::string_view parameter) {
    std::size_t params = 0;
    if (auto close = value.find('>'); close != std::string_view::npos && value.find('<') < close) {
        params = close + 1;
    }
    const std::string wanted = text::lower(parameter);
    for (const auto& piece : text::split(value.substr(params), ";")) {
        const auto eq = piece.find('=');
        const std::string name = text::lower(text::strip(piece.substr(0, eq)));
        if (name != wanted) continue;
        if (eq == std::string::npos) return std::string();
        std::string v = text::strip(piece.substr(eq + 1));
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        return v;
    }
    return std::nullopt;
}

std::string sip_address_uri(std::string_view value) {
    const auto open = value.find('<');
    if (open != std::string_view::npos) {
        const auto close = value.find('>', open);
        if (close != std::string_view::npos) return text::strip(value.substr(open + 1, close - open - 1));
    }
    return text::strip(value.substr(0, value.find(';')));
}

std::optional<SipCSeq> parse_sip_cseq(std::string_view value) {
    const auto parts = text::split_whitespace(value);
    if (parts.size() != 2) return std::nullopt;
    auto number = parse_integer(parts[0]);
    if (!number || *number < 0) return std::nullopt;
    return SipCSeq{*number, upper_ascii(parts[1])};
}

std::string build_sdp_offer(const SdpOffer& offer) {
    require_header_safe({offer.host});
    const bool ipv6 = offer.host.find(':') != std::string::npos;
    const std::string address = std::string(ipv6 ? "IP6 " : "IP4 ") + offer.host;
    const std::string event = std::to_string(SDP_OFFER_TELEPHONE_EVENT_PAYLOAD_TYPE);
    std::string sdp;
    sdp += "v=0\r\n";
    sdp += "o=quorvel " + std::to_string(offer.session_id) + " " + std::to_string(offer.session_version) + " IN " +
           address + "\r\n";
    sdp += "s=Quorvel call\r\n";
    sdp += "c=IN " + address + "\r\n";
    sdp += "t=0 0\r\n";
    sdp += "m=audio " + std::to_string(offer.port) + " RTP/AVP 0 8 " + event + "\r\n";
    sdp += "a=rtpmap:0 PCMU/8000\r\n";
    sdp += "a=rtpmap:8 PCMA/8000\r\n";
    sdp += "a=rtpmap:" + event + " telephone-event/8000\r\n";
    sdp += "a=fmtp:" + event + " 0-15\r\n";
    sdp += "a=ptime:20\r\n";
    sdp += "a=sendrecv\r\n";
    return sdp;
}

std::string build_sip_call_request(const SipCallRequest& r) {
    require_header_safe({r.method, r.request_uri, r.transport, r.local.host, r.branch, r.from, r.to, r.call_id,
                         r.contact.value_or(""), r.content_type.value_or("")});
    for (const auto& route : r.routes) require_header_safe({route});
    for (const auto& [name, value] : r.extra_headers) require_header_safe({name, value});

    std::string m;
    m += r.method + " " + r.request_uri + " SIP/2.0\r\n";
    m += "Via: " + via_line(r.transport, r.local, r.branch) + "\r\n";
    m += "Max-Forwards: 70\r\n";
    for (const auto& route : r.routes) m += "Route: " + route + "\r\n";
    m += "From: " + r.from + "\r\n";
    m += "To: " + r.to + "\r\n";
    m += "Call-ID: " + r.call_id + "\r\n";
    m += "CSeq: " + std::to_string(r.cseq) + " " + r.method + "\r\n";
    if (r.contact) m += "Contact: " + *r.contact + "\r\n";
    for (const auto& [name, value] : r.extra_headers) m += name + ": " + value + "\r\n";
    m += "User-Agent: " + std::string(SIP_USER_AGENT) + "\r\n";
    if (r.content_type) m += "Content-Type: " + *r.content_type + "\r\n";
    m += "Content-Length: " + std::to_string(r.body.size()) + "\r\n\r\n";
    m += r.body;
    return m;
}

std::string build_sip_call_response(const SipIncomingRequest& request, int status_code, std::string_view reason,
                                    const std::optional<std::string>& to_tag,
                                    const std::vector<std::pair<std::string, std::string>>& extra_headers,
                                    const std::optional<std::string>& content_type, std::string_view body) {
    require_header_safe({reason, to_tag.value_or(""), content_type.value_or("")});
    for (const auto& [name, value] : extra_headers) require_header_safe({name, value});
    std::string m = "SIP/2.0 " + std::to_string(status_code) + " " + std::string(reason) + "\r\n";
    for (const auto& via : sip_header_values(request.headers(), "via")) m += "Via: " + via + "\r\n";
    m += "From: " + sip_first_header(request.headers(), "from").value_or("") + "\r\n";
    std::string to = sip_first_header(request.headers(), "to").value_or("");
    if (to_tag && !sip_header_parameter(to, "tag")) to += ";tag=" + *to_tag;
    m += "To: " + to + "\r\n";
    m += "Call-ID: " + sip_first_header(request.headers(), "call-id").value_or("") + "\r\n";
    m += "CSeq: " + sip_first_header(request.headers(), "cseq").value_or("") + "\r\n";
    for (const auto& [name, value] : extra_headers) m += name + ": " + value + "\r\n";
    m += "User-Agent: " + std::string(SIP_USER_AGENT) + "\r\n";
    if (content_type) m += "Content-Type: " + *content_type + "\r\n";
    m += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    m += body;
    return m;
}

std::string sip_dial_user(std::string_view remote_number) {
    const std::string user = text::strip(remote_number);
    if (user.empty()) throw ValueError("remote_number cannot be empty.");
    for (char c : user) {
        const bool allowed = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                             std::string_view("+-_.!~*'()#").find(c) != std::string_view::npos;
        if (!allowed) throw ValueError("remote_number cannot be used as a SIP user name.");
    }
    // '#' is legal in a dialled string but must be escaped inside a URI.
    return text::replace_all(user, "#", "%23");
}

std::string sip_quoted_display_name(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

}  // namespace quorvel::infrastructure
