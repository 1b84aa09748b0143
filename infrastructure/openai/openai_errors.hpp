#pragma once

#include <string>

#include "common/errors.hpp"

// Failures of the OpenAI API as its callers see them. `error_type` names the kind the way the
// service's own client libraries do, so log lines stay comparable across programs. Messages never
// hold the API key: texts that come from the service pass through redact_secrets first.
namespace quorvel::infrastructure::openai {

class OpenAIError : public Error {
public:
    using Error::Error;
    virtual std::string error_type() const = 0;
};

// The address in OPENAI_BASE_URL (or a URL built from it) cannot be used.
class OpenAIConfigurationError : public ValueError {
public:
    using ValueError::ValueError;
};

// No answer could be had: refused connection, failed name lookup, TLS failure, lost connection.
class OpenAIConnectionError : public OpenAIError {
public:
    using OpenAIError::OpenAIError;
    std::string error_type() const override { return "APIConnectionError"; }
};

// A time limit ran out: connecting, the whole request, or a wait for the service.
class OpenAITimeoutError : public OpenAIConnectionError {
public:
    using OpenAIConnectionError::OpenAIConnectionError;
    std::string error_type() const override { return "APITimeoutError"; }
};

// The service answered with an HTTP error status (or refused a WebSocket handshake with one).
class OpenAIStatusError : public OpenAIError {
public:
    // `body` must already be redacted.
    OpenAIStatusError(int status, const std::string& body);
    int status() const { return status_; }
    const std::string& body() const { return body_; }
    std::string error_type() const override;

private:
    int status_;
    std::string body_;
};

// The service reported a failure inside a realtime session: an "error" event, or a response that
// ended otherwise than completed.
class OpenAIRealtimeError : public OpenAIError {
public:
    using OpenAIError::OpenAIError;
    std::string error_type() const override { return "APIError"; }
};

// The service answered successfully but with something that cannot be read (not JSON, too large).
class OpenAIResponseError : public OpenAIError {
public:
    using OpenAIError::OpenAIError;
    std::string error_type() const override { return "APIResponseValidationError"; }
};

}  // namespace quorvel::infrastructure::openai
