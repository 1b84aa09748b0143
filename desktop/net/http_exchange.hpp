#pragma once

// One blocking HTTP exchange for the desktop's REST clients, Qt-free to its callers. Each exchange
// gets a network access manager of its own (so a connection of its own, closed afterwards) on the
// program's one network thread, while the calling thread (GUI or pool) waits without running a
// nested event loop. Redirects are handed back, never followed; HTTPS certificates are verified.
// A Qt application object must exist while exchanges run.

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::desktop {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpExchangeRequest {
    std::string method = "GET";
    std::string url;  // absolute
    HttpHeaders headers;
    std::optional<std::string> body;  // sent as is; nothing sends no body
    double timeout_seconds = 5.0;     // for connecting and for each wait for data, separately
};

struct HttpExchangeReply {
    int status = 0;
    std::string body;
    HttpHeaders headers;

    std::optional<std::string> header(const std::string& name) const;  // case-insensitive
};

// The exchange itself failed: nothing usable came back.
class HttpExchangeFailure : public std::runtime_error {
public:
    enum class Kind { timeout, connect, other };
    HttpExchangeFailure(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

HttpExchangeReply perform_http_exchange(const HttpExchangeRequest& request);

// Ends the network thread (a later exchange starts it again). Also runs when the Qt application
// object is destroyed.
void stop_network_thread();

// `reference` resolved against `base` as RFC 3986 says (a relative path keeps the base's path).
std::string resolve_url_reference(const std::string& base, const std::string& reference);

// application/x-www-form-urlencoded pairs: unreserved bytes as they are, blanks as "+", the rest %XX.
std::string encode_query(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace quorvel::desktop
