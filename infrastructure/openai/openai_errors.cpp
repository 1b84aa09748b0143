#include "infrastructure/openai/openai_errors.hpp"

#include "infrastructure/openai/secret_redaction.hpp"

namespace quorvel::infrastructure::openai {

namespace {

// Service texts can be long (an HTML error page from a proxy) and hold line breaks: the message
// keeps the start, on one line.
std::string status_message(int status, const std::string& body) {
    std::string message = "Error code: " + std::to_string(status);
    if (!body.empty()) {
        message += " - ";
        message += printable_service_text(body);
    }
    return message;
}

}  // namespace

OpenAIStatusError::OpenAIStatusError(int status, const std::string& body)
    : OpenAIError(status_message(status, body)), status_(status), body_(body) {}

std::string OpenAIStatusError::error_type() const {
    switch (status_) {
        case 400: return "BadRequestError";
        case 401: return "AuthenticationError";
        case 403: return "PermissionDeniedError";
        case 404: return "NotFoundError";
        case 409: return "ConflictError";
        case 422: return "UnprocessableEntityError";
        case 429: return "RateLimitError";
        default: break;
    }
    return status_ >= 500 ? "InternalServerError" : "APIStatusError";
}

}  // namespace quorvel::infrastructure::openai
