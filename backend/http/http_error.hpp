#pragma once

#include <string>
#include <vector>

#include "backend/http/http_headers.hpp"
#include "common/errors.hpp"
#include "common/json.hpp"

namespace quorvel::backend {

// A refusal that a route or a guard raises: answered with its status, its headers and the body
// {"detail": detail}. The detail is usually a text; it may be any JSON value.
class HttpError : public Error {
public:
    HttpError(int status, std::string detail, HttpHeaders headers = {});
    HttpError(int status, Json detail, HttpHeaders headers);

    // 401 with the bearer challenge header that every refusal of a missing or bad token carries.
    static HttpError unauthorized(std::string detail);

    int status() const { return status_; }
    const Json& detail() const { return detail_; }
    const HttpHeaders& headers() const { return headers_; }

private:
    int status_;
    Json detail_;
    HttpHeaders headers_;
};

// One entry of a 422 validation answer. loc is the path to the offending item, such as
// ["body", "email"] or ["path", "company_id"]; type is a stable machine word ("missing",
// "extra_forbidden", "string_too_short", ...).
struct ValidationIssue {
    Json loc = Json::array();
    std::string msg;
    std::string type;

    Json to_json() const;
};

// The path parameters, query or body failed the route's request rules: answered 422 with
// {"detail": [issue, ...]}. It never carries the offending values, so a password that fails a
// length rule is not echoed back.
class RequestValidationError : public Error {
public:
    explicit RequestValidationError(std::vector<ValidationIssue> issues);

    const std::vector<ValidationIssue>& issues() const { return issues_; }
    Json detail() const;

private:
    std::vector<ValidationIssue> issues_;
};

}  // namespace quorvel::backend
