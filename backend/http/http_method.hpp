#pragma once

#include <optional>
#include <string_view>

namespace quorvel::backend {

// The request methods routes can be registered for. HEAD is answered by a route's GET handler.
enum class HttpMethod { get, head, post, put, patch, delete_, options };

// "GET", "POST", ...
std::string_view to_string(HttpMethod method);

// The method of an upper-case token as it arrives on the wire; anything else gives nothing.
std::optional<HttpMethod> parse_http_method(std::string_view token);

}  // namespace quorvel::backend
