#pragma once

#include "common/errors.hpp"

namespace quorvel::application {

// The sign-up clashes with stored data; carries the unit of work's message unchanged.
class CompanyRegistrationAlreadyExistsError : public Error {
public:
    using Error::Error;
};

// Storing the sign-up failed for another reason. The underlying failure travels as the nested
// exception, for the server's own diagnostics; the message never shows it.
class CompanyRegistrationFailedError : public Error {
public:
    using Error::Error;
};

}  // namespace quorvel::application
