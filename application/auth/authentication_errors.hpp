#pragma once

#include "common/errors.hpp"

namespace quorvel::application {

// The login was refused because of the credentials. Every such refusal carries the same message, so
// that a caller learns nothing about which part was wrong or whether the address is known.
class InvalidCredentialsError : public Error {
public:
    using Error::Error;
};

// The credentials may be right, but the account may not log in (suspended or archived).
class AccountUnavailableError : public Error {
public:
    using Error::Error;
};

class AuthAccountAlreadyExistsError : public Error {
public:
    using Error::Error;
};

}  // namespace quorvel::application
