#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "infrastructure/sip/sip_network.hpp"
#include "infrastructure/sip/sip_response.hpp"

// The texts of an outbound call's SIP exchange (INVITE with its SDP offer, ACK, CANCEL, BYE and our
// answers to the far end's in-dialog requests) and the few header fields the call needs to read.
namespace quorvel::infrastructure {

// A request that reached a call's signalling socket: the far end's BYE, a re-INVITE, an OPTIONS ...
class SipIncomingRequest {
public:
    SipIncomingRequest(std::string method, std::string request_uri, SipResponse::Headers headers, std::string body)
        : method_(std::move(method)), request_uri_(std::move(request_uri)), headers_(std::move(headers)),
          body_(std::move(body)) {}

    const std::string& method() const { return method_; }
    const std::string& request_uri() const { return request_uri_; }
    const SipResponse::Headers& headers() const { return headers_; }
    const std::string& body() const { return body_; }

private:
    std::string method_;
    std::string request_uri_;
    SipResponse::Headers headers_;
    std::string body_;
};

// True when the payload starts like a response ("SIP/2.0 ...") rather than a request.
bool is_sip_response(std::string_view payload);

// Parses a request; throws ValueError when the request line is not "METHOD URI SIP/2.0".
SipIncomingRequest parse_sip_request(std::string_view payload);

// Every value of a header under its full name or its compact form (e.g. "via"/"v"), in order. A
// header line that lists several comma-separated values ("Record-Route: <a>, <b>") is split.
std::vector<std::string> sip_header_values(const SipResponse::Headers& headers, std::string_view name);
std::optional<std::string> sip_first_header(const SipResponse::Headers& headers, std::string_view name);

// A parameter of a header value such as "<sip:a@b>;tag=x" or "SIP/2.0/UDP h:p;branch=y"; only the
// parameters after the address count (those inside <...> belong to the URI).
std::optional<std::string> sip_header_parameter(std::string_view value, std::string_view parameter);

// The URI of a name-addr or addr-spec: what stands inside <...>, or else the text up to ';'.
std::string sip_address_uri(std::string_view value);

struct SipCSeq {
    long long number = 0;
    std::string method;
};
// "12 INVITE"; nullopt when the value does not read so.
std::optional<SipCSeq> parse_sip_cseq(std::string_view value);

// The SDP offer of an outbound call: G.711 µ-law and A-law and RFC 4733 telephone events on one
// audio stream at `host`:`port`, 20 ms packets, both directions.
struct SdpOffer {
    std::string host;
    int port = 0;
    unsigned long long session_id = 0;
    unsigned long long session_version = 0;
};
inline constexpr int SDP_OFFER_TELEPHONE_EVENT_PAYLOAD_TYPE = 101;
std::string build_sdp_offer(const SdpOffer& offer);

// One request of a call, built field by field. Values that end up in header lines are checked: one
// holding a control character could add lines of its own, so it is refused with ValueError.
struct SipCallRequest {
    std::string method;
    std::string request_uri;
    std::string transport;  // "udp", "tcp" or "tls"
    SipHostPort local;      // the signalling socket's local address, for Via and Contact
    std::string branch;     // the whole branch parameter, "z9hG4bK-..."
    std::string from;       // name-addr with its tag parameter
    std::string to;         // name-addr, with the far end's tag once the dialog exists
    std::string call_id;
    long long cseq = 1;
    std::optional<std::string> contact;          // name-addr
    std::vector<std::string> routes;             // Route values, in order
    std::vector<std::pair<std::string, std::string>> extra_headers;
    std::optional<std::string> content_type;
    std::string body;
};
std::string build_sip_call_request(const SipCallRequest& request);

// Our answer to a request of the far end: its Via, From, To, Call-ID and CSeq as received (the To
// gets `to_tag` when it has no tag yet), then the extra headers and the body.
std::string build_sip_call_response(const SipIncomingRequest& request, int status_code, std::string_view reason,
                                    const std::optional<std::string>& to_tag = std::nullopt,
                                    const std::vector<std::pair<std::string, std::string>>& extra_headers = {},
                                    const std::optional<std::string>& content_type = std::nullopt,
                                    std::string_view body = {});

// The user part of the Request-URI and To address: a dialled number or extension. Refuses (ValueError)
// what is not a plain SIP user name, so a number cannot change the addresses or add headers.
std::string sip_dial_user(std::string_view remote_number);

// A display name in double quotes with '"' and '\' escaped.
std::string sip_quoted_display_name(std::string_view name);

}  // namespace quorvel::infrastructure
