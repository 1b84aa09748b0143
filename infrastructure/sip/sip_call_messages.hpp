#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "infrastructure/sip/sip_message.hpp"
#include "infrastructure/sip/sip_network.hpp"

// The texts of an outbound call's SIP exchange (INVITE with its SDP offer, ACK, CANCEL, BYE and our
// answers to the far end's in-dialog requests) and the few header fields the call needs to read.
namespace quorvel::infrastructure {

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
