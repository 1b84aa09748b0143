/*
 * Builds the errors that routes raise to refuse a request. Each keeps its structured content for
 * the response body and also gives the Error base a one-line text made from it by describe.
 */
#include "backend/http/http_error.hpp"

namespace quorvel::backend {

namespace {

// A string is used as it is, without JSON quotes; other values become compact JSON. Invalid UTF-8
// is replaced, since a throwing dump would hide the original error.
std::string describe(const Json& detail) {
    return detail.is_string() ? detail.get<std::string>()
                              : detail.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Two issues read like: Request validation failed: ["body","email"] first message; ["path","id"]
// second message. With no issues the text ends after "failed".
std::string describe(const std::vector<ValidationIssue>& issues) {
    std::string text = "Request validation failed";
    const char* separator = ": ";
    for (const auto& issue : issues) {
        text += separator;
        separator = "; ";
        text += issue.loc.dump(-1, ' ', false, Json::error_handler_t::replace) + " " + issue.msg;
    }
    return text;
}

}  // namespace

HttpError::HttpError(int status, std::string detail, HttpHeaders headers)
    : HttpError(status, Json(std::move(detail)), std::move(headers)) {}

// The base is initialized before the members, so describe reads the detail before it is moved
// away.
HttpError::HttpError(int status, Json detail, HttpHeaders headers)
    : Error(describe(detail)), status_(status), detail_(std::move(detail)), headers_(std::move(headers)) {}

HttpError HttpError::unauthorized(std::string detail) {
    HttpHeaders headers;
    headers.set("WWW-Authenticate", "Bearer");
    return HttpError(401, std::move(detail), std::move(headers));
}

Json ValidationIssue::to_json() const { return Json{{"loc", loc}, {"msg", msg}, {"type", type}}; }

RequestValidationError::RequestValidationError(std::vector<ValidationIssue> issues)
    : Error(describe(issues)), issues_(std::move(issues)) {}

Json RequestValidationError::detail() const {
    Json list = Json::array();
    for (const auto& issue : issues_) list.push_back(issue.to_json());
    return list;
}

}  // namespace quorvel::backend
