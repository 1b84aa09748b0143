#pragma once

#include "common/errors.hpp"

namespace quorvel::application {

// The sign-up by invitation clashes with existing data: an account or a staff member with the
// address, or an invitation changed meanwhile.
class InvitationRegistrationConflictError : public Error {
public:
    using Error::Error;
};

// The sign-up by invitation did not complete. Where the message is a general one, the underlying
// failure travels as the nested exception, for the server's own diagnostics.
class InvitationRegistrationError : public Error {
public:
    using Error::Error;
};

}  // namespace quorvel::application
