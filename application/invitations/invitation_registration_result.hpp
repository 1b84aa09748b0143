#pragma once

#include "application/auth/authentication_result.hpp"
#include "domain/auth/auth_account.hpp"
#include "domain/invitations/invitation.hpp"
#include "domain/platform_users/platform_user.hpp"

namespace quorvel::application {

// A completed sign-up by invitation and the automatic login that followed it.
struct InvitationRegistrationResult {
    domain::Invitation invitation;          // accepted
    domain::PlatformUser user;              // the new staff member
    domain::AuthAccount account;            // as built, before the automatic login
    AuthenticationResult authentication;    // carries the access token
};

}  // namespace quorvel::application
