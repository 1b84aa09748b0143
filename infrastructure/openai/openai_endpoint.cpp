/*
 * Turns one base URL into the addresses that HTTP and WebSocket requests use, and reads ws and wss
 * URLs back into their parts. Both directions share split_url, which takes the text apart and
 * refuses malformed input; the scheme, loopback and query rules are applied by its two callers. An
 * OpenAIEndpoint holds the checked parts, and a URL is put together from them on request as
 * scheme, authority, base path and operation path. Refused addresses surface as
 * OpenAIConfigurationError.
 */
#include "infrastructure/openai/openai_endpoint.hpp"

#include <arpa/inet.h>

#include "common/env.hpp"
#include "common/text.hpp"
#include "infrastructure/openai/openai_errors.hpp"

namespace quorvel::infrastructure::openai {

namespace {

// Port 0 means the URL named none, so the caller picks the scheme's default. The host has lost its
// IPv6 brackets, and path_and_query keeps its leading "/", "?" or "#".
struct ParsedUrl {
    std::string scheme;
    std::string host;
    int port = 0;
    std::string path_and_query;
};

[[noreturn]] void refuse(std::string_view reason) {
    throw OpenAIConfigurationError(std::string(kBaseUrlVariable) + " " + std::string(reason));
}

ParsedUrl split_url(std::string_view url) {
    ParsedUrl out;
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) refuse("must be an absolute URL.");
    out.scheme = text::ascii_lower(std::string(url.substr(0, scheme_end)));
    std::string_view rest = url.substr(scheme_end + 3);
    const auto path_start = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, path_start);
    out.path_and_query = path_start == std::string_view::npos ? "" : std::string(rest.substr(path_start));
    if (authority.find('@') != std::string_view::npos) refuse("must not carry user information.");
    std::string_view port_text;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) refuse("has a malformed host.");
        out.host = std::string(authority.substr(1, close - 1));
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') refuse("has a malformed host.");
            port_text = after.substr(1);
        }
    } else {
        const auto colon = authority.rfind(':');
        out.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
    }
    if (out.host.empty()) refuse("has no host.");
    if (text::contains_control_characters(url) || url.find(' ') != std::string_view::npos) refuse("has blanks or control characters.");
    if (!port_text.empty()) {
        const auto port = parse_integer(port_text);
        if (!port || *port < 1 || *port > 65535 || port_text.find_first_not_of("0123456789") != std::string_view::npos) {
            refuse("has an invalid port.");
        }
        out.port = static_cast<int>(*port);
    }
    return out;
}

// Judged from the text without a name lookup, so another name that resolves to loopback does not
// count. Every IPv4 address whose first byte is 127 does: 0x7F080001 in host order, shifted right
// by 24, gives 127.
bool is_loopback_host(const std::string& host) {
    if (text::ascii_lower(host) == "localhost") return true;
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

// Host "::1" with port 8443 gives "[::1]:8443"; a host on 443 with TLS, or on 80 without it, goes
// without a port. A colon inside the host is what marks an IPv6 literal.
std::string authority_of(const std::string& host, int port, bool secure) {
    std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (port != (secure ? 443 : 80)) out += ":" + std::to_string(port);
    return out;
}

}  // namespace

OpenAIEndpoint OpenAIEndpoint::parse(std::string_view base_url) {
    const std::string trimmed = text::strip(base_url);
    const auto url = split_url(trimmed);
    OpenAIEndpoint endpoint;
    if (url.scheme == "https") {
        endpoint.secure_ = true;
    } else if (url.scheme == "http") {
        if (!is_loopback_host(url.host)) refuse("may use plain http only for a loopback host.");
        endpoint.secure_ = false;
    } else {
        refuse("must be an http or https URL.");
    }
    if (url.path_and_query.find_first_of("?#") != std::string::npos) refuse("must not carry a query or fragment.");
    endpoint.host_ = url.host;
    endpoint.port_ = url.port != 0 ? url.port : (endpoint.secure_ ? 443 : 80);
    // "/v1/" becomes "/v1" and "/" becomes empty, so that target("/responses") joins without a
    // doubled slash.
    endpoint.base_path_ = url.path_and_query;
    while (!endpoint.base_path_.empty() && endpoint.base_path_.back() == '/') endpoint.base_path_.pop_back();
    return endpoint;
}

OpenAIEndpoint OpenAIEndpoint::from_environment() {
    const auto value = get_env(kBaseUrlVariable);
    if (!value || text::is_blank(*value)) return parse(kDefaultBaseUrl);
    return parse(*value);
}

std::string OpenAIEndpoint::authority() const { return authority_of(host_, port_, secure_); }

std::string OpenAIEndpoint::http_url(std::string_view path_and_query) const {
    return std::string(secure_ ? "https://" : "http://") + authority() + target(path_and_query);
}

std::string OpenAIEndpoint::websocket_url(std::string_view path_and_query) const {
    return std::string(secure_ ? "wss://" : "ws://") + authority() + target(path_and_query);
}

// Errors of split_url name the base URL variable, which says nothing about this URL, so they are
// replaced. Unlike the base URL, this one is not trimmed and may carry a query.
WebSocketAddress parse_websocket_url(std::string_view url) {
    ParsedUrl parsed;
    try {
        parsed = split_url(url);
    } catch (const OpenAIConfigurationError&) {
        throw OpenAIConfigurationError("Invalid WebSocket URL.");
    }
    WebSocketAddress out;
    if (parsed.scheme == "wss") {
        out.secure = true;
    } else if (parsed.scheme == "ws") {
        if (!is_loopback_host(parsed.host)) throw OpenAIConfigurationError("Plain ws is allowed only for a loopback host.");
        out.secure = false;
    } else {
        throw OpenAIConfigurationError("Invalid WebSocket URL.");
    }
    if (parsed.path_and_query.find('#') != std::string::npos) throw OpenAIConfigurationError("Invalid WebSocket URL.");
    out.host = parsed.host;
    out.port = parsed.port != 0 ? parsed.port : (out.secure ? 443 : 80);
    out.target = parsed.path_and_query.empty() ? "/" : parsed.path_and_query;
    // "?model=x" becomes "/?model=x", since the path of an HTTP request target must begin with a
    // slash.
    if (out.target.front() == '?') out.target = "/" + out.target;
    out.authority = authority_of(out.host, out.port, out.secure);
    return out;
}

// Works on bytes, so a UTF-8 "é" (C3 A9) becomes "%C3%A9" and a space "%20". The unsigned loop
// variable matters: a negative char would make c >> 4 index before the table.
std::string url_encode_component(std::string_view value) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : value) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace quorvel::infrastructure::openai
