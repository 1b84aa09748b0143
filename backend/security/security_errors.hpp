#pragma once

#include "common/errors.hpp"

namespace quorvel::backend {

// Every failure of the security services is a value error: one that reaches the REST layer uncaught
// is answered as an invalid value. None of the messages ever carries the password, key or token.

class PasswordValidationError : public ValueError {
public:
    using ValueError::ValueError;
};

class SecretEncryptionConfigurationError : public ValueError {
public:
    using ValueError::ValueError;
};

class SecretEncryptionError : public ValueError {
public:
    using ValueError::ValueError;
};

class TokenConfigurationError : public ValueError {
public:
    using ValueError::ValueError;
};

class TokenValidationError : public ValueError {
public:
    using ValueError::ValueError;
};

}  // namespace quorvel::backend
