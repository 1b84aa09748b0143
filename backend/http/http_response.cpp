/*
 * Builds the common kinds of answer, each with its status, headers and body set together.
 */
#include "backend/http/http_response.hpp"

namespace quorvel::backend {

// With the library's default handler, dump would throw on a string holding invalid UTF-8; here the
// text is still produced. An indent of -1 keeps it on one line.
std::string to_json_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

HttpResponse HttpResponse::json(const Json& value, int status) {
    HttpResponse response;
    response.status = status;
    response.headers.set("Content-Type", "application/json");
    response.body = to_json_text(value);
    return response;
}

HttpResponse HttpResponse::text(std::string body, int status, std::string_view content_type) {
    HttpResponse response;
    response.status = status;
    response.headers.set("Content-Type", content_type);
    response.body = std::move(body);
    return response;
}

HttpResponse HttpResponse::no_content() {
    HttpResponse response;
    response.status = 204;
    return response;
}

}  // namespace quorvel::backend
