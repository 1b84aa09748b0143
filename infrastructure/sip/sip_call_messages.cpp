/*
 * Builds the text of requests, responses and SDP offers for a call, and prepares the user part and
 * display name that go into their addresses. Requests and responses both go through
 * SipMessageWriter: fields are written in a fixed order, then finish() adds the body. The
 * functions keep no state between calls, so CSeq numbers, tags, branches and SDP versions come
 * from the caller.
 */
#include "infrastructure/sip/sip_call_messages.hpp"

#include "common/errors.hpp"
#include "common/text.hpp"
#include "infrastructure/sip/sip_requests.hpp"

namespace quorvel::infrastructure {

std::string build_sdp_offer(const SdpOffer& offer) {
    // The host is copied into the o= and c= lines, where a line break would add SDP lines, so it
    // is checked before any text is built.
    require_sip_header_safe({offer.host});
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
    // Payload types stand in order of preference, PCMU before PCMA; port 4000 gives "m=audio 4000
    // RTP/AVP 0 8 101". Each number here needs its matching rtpmap line below.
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
    auto m = SipMessageWriter::request(r.method, r.request_uri);
    m.header("Via", sip_via_value(r.transport, r.local, r.branch));
    m.header("Max-Forwards", "70");
    for (const auto& route : r.routes) m.header("Route", route);
    m.header("From", r.from);
    m.header("To", r.to);
    m.header("Call-ID", r.call_id);
    // CSeq repeats the request's own method, so number 2 with INVITE gives "2 INVITE".
    m.header("CSeq", std::to_string(r.cseq) + " " + r.method);
    if (r.contact) m.header("Contact", *r.contact);
    for (const auto& [name, value] : r.extra_headers) m.header(name, value);
    m.header("User-Agent", SIP_USER_AGENT);
    return m.finish(r.body, r.content_type);
}

std::string build_sip_call_response(const SipIncomingRequest& request, int status_code, std::string_view reason,
                                    const std::optional<std::string>& to_tag,
                                    const std::vector<std::pair<std::string, std::string>>& extra_headers,
                                    const std::optional<std::string>& content_type, std::string_view body) {
    // The tag is joined to the far end's To value and written as an echoed header, so it is
    // checked here by itself; an absent tag passes as an empty string.
    require_sip_header_safe({to_tag.value_or("")});
    auto m = SipMessageWriter::response(status_code, reason);
    // Every Via is returned, not just the top one, because the response finds its way back through
    // them.
    for (const auto& via : sip_header_values(request.headers(), "via")) m.echoed_header("Via", via);
    m.echoed_header("From", sip_first_header(request.headers(), "from").value_or(""));
    std::string to = sip_first_header(request.headers(), "to").value_or("");
    // A To of "<sip:a@b>" with tag "x1" becomes "<sip:a@b>;tag=x1". A request inside a dialog
    // already carries a tag, which must stay unchanged for the far end to match the dialog.
    if (to_tag && !sip_header_parameter(to, "tag")) to += ";tag=" + *to_tag;
    m.echoed_header("To", to);
    m.echoed_header("Call-ID", sip_first_header(request.headers(), "call-id").value_or(""));
    m.echoed_header("CSeq", sip_first_header(request.headers(), "cseq").value_or(""));
    for (const auto& [name, value] : extra_headers) m.header(name, value);
    m.header("User-Agent", SIP_USER_AGENT);
    return m.finish(body, content_type);
}

// Surrounding blanks are dropped first, so a number of blanks alone counts as empty, while a blank
// inside is refused. '%' is refused too, so a "%23" in the result always stands for a dialled '#':
// "*21#" becomes "*21%23".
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
        // The backslash needs escaping as well, or one at the end of the name would swallow the
        // closing quote.
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

}  // namespace quorvel::infrastructure
