/*
 * Splits a request target into path and query, and looks up parameters by name.
 */
#include "backend/http/http_request.hpp"

#include <stdexcept>

#include "backend/http/url_codec.hpp"

namespace quorvel::backend {

HttpRequest HttpRequest::for_target(HttpMethod method, std::string_view target) {
    HttpRequest request;
    request.method = method;
    request.target = std::string(target);
    // The split comes before decoding, so an encoded question mark stays in the path: "/a%3Fb?x=1"
    // gives path "/a?b" and query string "x=1".
    const auto question = target.find('?');
    request.path = percent_decode(target.substr(0, question));
    // "/a?" gives an empty query string, as does "/a".
    if (question != std::string_view::npos) {
        request.query_string = std::string(target.substr(question + 1));
        request.query = parse_query(request.query_string);
    }
    return request;
}

std::optional<std::string> HttpRequest::query_param(std::string_view name) const {
    for (const auto& [key, value] : query) {
        if (key == name) return value;
    }
    return std::nullopt;
}

const std::string& HttpRequest::path_param(std::string_view name) const {
    const auto it = path_params.find(name);
    if (it == path_params.end()) throw std::out_of_range("route has no path parameter " + std::string(name));
    return it->second;
}

}  // namespace quorvel::backend
