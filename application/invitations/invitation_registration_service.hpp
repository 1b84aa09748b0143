#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "application/auth/authentication_service.hpp"
#include "application/invitations/invitation_registration_errors.hpp"
#include "application/invitations/invitation_registration_result.hpp"
#include "application/invitations/invitation_registration_unit_of_work.hpp"
#include "application/invitations/invitation_service.hpp"
#include "application/platform_users/platform_user_service.hpp"
#include "common/clock.hpp"

namespace quorvel::application {

// Sign-up by invitation: the invited person becomes a staff member of the inviting company with a
// login account, in one transaction, and is logged in at once. One sign-up runs at a time in the
// process, so two requests with one token are handled one after the other; changes made outside
// (a cancel, another process) are caught by the unit of work's optimistic check.
class InvitationRegistrationService {
public:
    // Null collaborators are TypeErrors.
    InvitationRegistrationService(std::shared_ptr<InvitationService> invitation_service,
                                  std::shared_ptr<PlatformUserService> platform_user_service,
                                  std::shared_ptr<AuthenticationService> authentication_service,
                                  std::shared_ptr<InvitationRegistrationUnitOfWork> unit_of_work,
                                  const WallClock& clock = SystemWallClock::instance());

    // (The natural name, "register", is a C++ keyword.) Checks, in this order: the token, the
    // password policy, a login account with the address, the company and a staff member with the
    // address, the account; then commits all three records and logs in. Before the commit nothing
    // is stored but the expired status the token lookup may save.
    InvitationRegistrationResult register_account(std::string_view token, std::string_view display_name,
                                                  const std::string& password);

private:
    std::shared_ptr<InvitationService> invitations_;
    std::shared_ptr<PlatformUserService> users_;
    std::shared_ptr<AuthenticationService> authentication_;
    std::shared_ptr<InvitationRegistrationUnitOfWork> unit_of_work_;
    const WallClock* clock_;
    std::recursive_mutex mutex_;
};

}  // namespace quorvel::application
