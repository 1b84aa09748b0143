#pragma once

#include <string>

#include "common/errors.hpp"

namespace quorvel::backend {

// The call service's refusals; the family itself is never raised.
class CallApplicationError : public Error {
public:
    using Error::Error;
};

// No such call, or no such participant in the call (404).
class CallNotFoundError : public CallApplicationError {
public:
    using CallApplicationError::CallApplicationError;
};

// The operation cannot be done on the call in its present state, or a collaborator failed (409).
class CallOperationError : public CallApplicationError {
public:
    using CallApplicationError::CallApplicationError;
};

// The company already holds every place its share allows (429): the client may try again once one
// of its calls has ended, after about retry_after_seconds.
class CallCapacityError : public CallApplicationError {
public:
    CallCapacityError(const std::string& message, int retry_after_seconds)
        : CallApplicationError(message), retry_after_seconds_(retry_after_seconds) {}

    int retry_after_seconds() const { return retry_after_seconds_; }

private:
    int retry_after_seconds_;
};

}  // namespace quorvel::backend
