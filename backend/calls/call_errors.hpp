#pragma once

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

}  // namespace quorvel::backend
