#pragma once

#include <string>
#include <string_view>

// Where the OpenAI API lives. Every operation's address derives from one base URL, read from
// OPENAI_BASE_URL (default the public API), so tests and staging point the whole client at another
// host. WebSocket addresses take the same base with http→ws and https→wss.
namespace quorvel::infrastructure::openai {

inline constexpr std::string_view kDefaultBaseUrl = "https://api.openai.com/v1";
inline constexpr std::string_view kBaseUrlVariable = "OPENAI_BASE_URL";

class OpenAIEndpoint {
public:
    // OpenAIConfigurationError naming OPENAI_BASE_URL when the address is not an absolute http(s)
    // URL without user information, query or fragment, or when it is plain http to a host that is
    // not loopback (the API key would cross the network in the clear).
    static OpenAIEndpoint parse(std::string_view base_url);
    static OpenAIEndpoint from_environment();

    bool secure() const { return secure_; }
    const std::string& host() const { return host_; }  // without IPv6 brackets
    int port() const { return port_; }
    const std::string& base_path() const { return base_path_; }  // "/v1": no trailing slash

    // `path_and_query` starts with "/": "/responses", "/realtime/translations?model=x".
    std::string http_url(std::string_view path_and_query) const;
    std::string websocket_url(std::string_view path_and_query) const;
    std::string target(std::string_view path_and_query) const { return base_path_ + std::string(path_and_query); }
    // "host:port" as the Host header carries it (brackets around IPv6, port omitted when default).
    std::string authority() const;

private:
    bool secure_ = true;
    std::string host_;
    int port_ = 443;
    std::string base_path_;
};

// A parsed ws:// or wss:// URL (the form the WebSocket client accepts).
struct WebSocketAddress {
    bool secure = true;
    std::string host;
    int port = 443;
    std::string target;  // path and query
    std::string authority;
};
WebSocketAddress parse_websocket_url(std::string_view url);

// Percent-encodes a query value (unreserved characters kept).
std::string url_encode_component(std::string_view value);

}  // namespace quorvel::infrastructure::openai
