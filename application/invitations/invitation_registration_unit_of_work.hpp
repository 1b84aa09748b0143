#pragma once

#include "common/errors.hpp"
#include "domain/auth/auth_account.hpp"
#include "domain/invitations/invitation.hpp"
#include "domain/platform_users/platform_user.hpp"

namespace quorvel::application {

class InvitationRegistrationUnitOfWorkError : public Error {
public:
    using Error::Error;
};

// The stored invitation is no longer the one that was read (changed, accepted or cancelled
// meanwhile), the staff member or the account already exists, or the save clashes with stored rows.
class InvitationRegistrationUnitOfWorkConflictError : public InvitationRegistrationUnitOfWorkError {
public:
    using InvitationRegistrationUnitOfWorkError::InvitationRegistrationUnitOfWorkError;
};

// The invitation or its company is gone, the company is not active, or the invitation ran out.
class InvitationRegistrationUnitOfWorkUnavailableError : public InvitationRegistrationUnitOfWorkError {
public:
    using InvitationRegistrationUnitOfWorkError::InvitationRegistrationUnitOfWorkError;
};

// Stores the staff member and the login account of a sign-up by invitation and turns the
// invitation accepted, in one transaction.
class InvitationRegistrationUnitOfWork {
public:
    virtual ~InvitationRegistrationUnitOfWork() = default;

    // `pending_invitation` is the invitation as it was read for the sign-up, `accepted_invitation`
    // the same one after accept; `user` and `account` are new and not yet stored. After any failure
    // neither the staff member nor the account is stored and the invitation is not accepted. The
    // invitation changes only while its stored row still has the same id, the same token digest and
    // the status pending.
    virtual void commit_registration(const domain::Invitation& pending_invitation,
                                     const domain::Invitation& accepted_invitation, const domain::PlatformUser& user,
                                     const domain::AuthAccount& account) = 0;
};

}  // namespace quorvel::application
