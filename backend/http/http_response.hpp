#pragma once

#include <string>
#include <string_view>

#include "backend/http/http_headers.hpp"
#include "common/json.hpp"

namespace quorvel::backend {

// One answer as routes build it. The server adds Content-Length, Date and the connection fields.
struct HttpResponse {
    int status = 200;
    HttpHeaders headers;
    std::string body;

    // Compact JSON ("application/json"); text that is not valid UTF-8 is written with U+FFFD.
    static HttpResponse json(const Json& value, int status = 200);
    static HttpResponse text(std::string body, int status = 200,
                             std::string_view content_type = "text/plain; charset=utf-8");
    // 204 without a body, as deletions answer.
    static HttpResponse no_content();

    std::string content_type() const { return headers.get("Content-Type").value_or(""); }
};

// JSON text as the answers carry it: compact, UTF-8, invalid sequences replaced.
std::string to_json_text(const Json& value);

}  // namespace quorvel::backend
