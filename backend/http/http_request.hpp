#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/http/http_headers.hpp"
#include "backend/http/http_method.hpp"

namespace quorvel::backend {

// One request as routes see it: no transport types, everything already decoded.
struct HttpRequest {
    HttpMethod method = HttpMethod::get;
    std::string target;        // as sent: path and query, still percent-encoded
    std::string path;          // the percent-decoded URL path without the query
    std::string query_string;  // the raw text after '?'
    std::vector<std::pair<std::string, std::string>> query;       // decoded, in order
    std::map<std::string, std::string, std::less<>> path_params;  // decoded, filled by the router
    HttpHeaders headers;
    std::string body;
    std::string client_host;
    std::uint16_t client_port = 0;

    // A request for a target such as "/api/users?company_id=...", with path and query filled in.
    static HttpRequest for_target(HttpMethod method, std::string_view target);

    std::optional<std::string> header(std::string_view name) const { return headers.get(name); }
    // The first value of a query key.
    std::optional<std::string> query_param(std::string_view name) const;
    // A parameter of the matched route's template; asking for one the template lacks is a
    // programming error (std::out_of_range).
    const std::string& path_param(std::string_view name) const;
};

}  // namespace quorvel::backend
