/*
 * Translates request methods to their wire tokens and back. Parsing compares a token with the
 * output of to_string, so both directions share one set of spellings.
 */
#include "backend/http/http_method.hpp"

namespace quorvel::backend {

std::string_view to_string(HttpMethod method) {
    switch (method) {
        case HttpMethod::get: return "GET";
        case HttpMethod::head: return "HEAD";
        case HttpMethod::post: return "POST";
        case HttpMethod::put: return "PUT";
        case HttpMethod::patch: return "PATCH";
        case HttpMethod::delete_: return "DELETE";
        case HttpMethod::options: return "OPTIONS";
    }
    return "GET";
}

std::optional<HttpMethod> parse_http_method(std::string_view token) {
    // A method missing from this list would not be recognised, even if to_string could print it.
    for (HttpMethod m : {HttpMethod::get, HttpMethod::head, HttpMethod::post, HttpMethod::put, HttpMethod::patch,
                         HttpMethod::delete_, HttpMethod::options}) {
        if (to_string(m) == token) return m;
    }
    return std::nullopt;
}

}  // namespace quorvel::backend
