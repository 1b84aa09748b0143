#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "infrastructure/sip/sip_network.hpp"

namespace quorvel::infrastructure {

inline constexpr std::string_view SIP_USER_AGENT = "Quorvel-Platform/Phase3";

// Where packets go: the outbound proxy when one is set ("host", "host:port", "[v6]" or "[v6]:port";
// a proxy without a port takes the provider's), else the provider's host and port. Throws ValueError
// for a bracketed proxy followed by ":" and something that is not a port number.
SipHostPort sip_target_endpoint(std::string_view host, int port, const std::optional<std::string>& outbound_proxy);

// A fresh identifier of `digits` lower-case hexadecimal digits from a random version-4 UUID.
std::string random_sip_hex(std::size_t digits = 32);

// Written into Via and Contact: an IPv6 address in brackets.
std::string sip_host_for_uri(const std::string& host);

// "SIP/2.0/UDP host:port;branch=...;rport": the Via of a request we send from `local`; `branch` is the
// whole parameter value, magic cookie included.
std::string sip_via_value(std::string_view transport, const SipHostPort& local, std::string_view branch);

struct SipRegisterRequest {
    std::string request_uri;    // "sip:" + realm or host
    std::string transport;      // "udp", "tcp" or "tls": the transport actually used
    SipHostPort local;          // the socket's local address
    std::string branch_hex;     // 32 hex digits, new for every request
    std::string aor_user;       // from_user, else username
    std::string domain;         // realm, else host
    std::string from_tag;
    std::string call_id;
    int cseq = 1;
    std::string contact_user;   // always the account's username
    long long expires = 0;
    // The binding a de-registration removes, when it is not this socket's own address: each
    // exchange has a socket (and so a local port) of its own, so the contact an earlier REGISTER
    // bound differs from the one a later socket would write.
    std::optional<std::string> contact_uri;
    // A binding this REGISTER removes as it binds `contact_uri` (or this socket's own address): the
    // one a TCP or TLS binding had on a connection that was lost, so that it moves to the new one.
    std::optional<std::string> replaced_contact_uri;
    std::optional<std::string> authorization_header;  // "Authorization" or "Proxy-Authorization"
    std::optional<std::string> authorization_value;   // the Digest answer
};

struct SipOptionsRequest {
    std::string target_host;  // the destination host as found, never bracketed
    std::string transport;
    SipHostPort local;
    std::string branch_hex;
    std::string from_user;
    std::string domain;
    std::string tag;
    std::string call_id;
};

// The Contact URI of a REGISTER: "sip:" (or "sips:" over TLS) user "@" local address ";transport=" t.
std::string sip_contact_uri(const SipRegisterRequest& request);

// The request texts, CR LF line ends, no body. Every value is checked first: one holding a CR, an
// LF or another control character would let it add header lines, so it is refused with ValueError.
std::string build_register_request(const SipRegisterRequest& request);
std::string build_options_request(const SipOptionsRequest& request);

}  // namespace quorvel::infrastructure
