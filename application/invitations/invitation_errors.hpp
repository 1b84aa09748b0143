#pragma once

#include "common/errors.hpp"

namespace quorvel::application {

// The refusals of the invitation service, one type each.

// No invitation has the given id or token.
class InvitationNotFoundError : public Error {
public:
    using Error::Error;
};

// A pending, still valid invitation exists for the same company and address.
class InvitationAlreadyExistsError : public Error {
public:
    using Error::Error;
};

// The invitation is expired, cancelled or accepted, or cannot be cancelled.
class InvitationUnavailableError : public Error {
public:
    using Error::Error;
};

// A cancel or an expiry found the stored invitation no longer pending when it came to write: it was
// accepted, cancelled or expired by another request after it was read. Nothing was written.
class InvitationConflictError : public InvitationUnavailableError {
public:
    using InvitationUnavailableError::InvitationUnavailableError;
};

class InvitationCompanyNotFoundError : public Error {
public:
    using Error::Error;
};

// The company is archived and may not invite.
class InvitationCompanyUnavailableError : public Error {
public:
    using Error::Error;
};

// The super administrator's role cannot be handed out by invitation.
class InvitationRoleNotAllowedError : public Error {
public:
    using Error::Error;
};

}  // namespace quorvel::application
