/*
 * Runs a sign-up as a chain of values: the token yields the invitation, the invitation yields
 * company, address and role, and the staff member built from these supplies the identity of the
 * login account. The unit of work then receives the pending and the accepted invitation with both
 * new records, and login follows only after that commit. Along the way, failures of the
 * collaborators are turned into conflict or registration errors, while those of the token lookup
 * and the password check pass through unchanged.
 */
#include "application/invitations/invitation_registration_service.hpp"

#include <exception>

#include "application/shared/require_collaborator.hpp"
#include "domain/auth/email_address.hpp"

namespace quorvel::application {

using domain::AuthAccount;
using domain::AuthAccountRole;
using domain::Invitation;
using domain::PlatformUser;
using domain::PlatformUserRole;

namespace {

constexpr const char* ACCOUNT_ALREADY_EXISTS = "Authentication account already exists.";

// Maps between two separate enums. There is no default case, so a compiler can warn when a new
// role is left out; the super administrator, or a value outside the enum, reaches the throw.
PlatformUserRole staff_role(AuthAccountRole role) {
    switch (role) {
        case AuthAccountRole::COMPANY_ADMINISTRATOR:
            return PlatformUserRole::COMPANY_ADMINISTRATOR;
        case AuthAccountRole::SUPERVISOR:
            return PlatformUserRole::SUPERVISOR;
        case AuthAccountRole::OPERATOR:
            return PlatformUserRole::OPERATOR;
        case AuthAccountRole::SUPER_ADMINISTRATOR:
            break;
    }
    throw ValueError("Invitation role cannot be used for platform user registration.");
}

}  // namespace

// Only the clock's address is kept, so the clock must outlive the service.
InvitationRegistrationService::InvitationRegistrationService(
    std::shared_ptr<InvitationService> invitation_service, std::shared_ptr<PlatformUserService> platform_user_service,
    std::shared_ptr<AuthenticationService> authentication_service,
    std::shared_ptr<InvitationRegistrationUnitOfWork> unit_of_work, const WallClock& clock)
    : invitations_(require_collaborator(std::move(invitation_service),
                                        "invitation_service must be an instance of InvitationService.")),
      users_(require_collaborator(std::move(platform_user_service),
                                  "platform_user_service must be an instance of PlatformUserService.")),
      authentication_(require_collaborator(std::move(authentication_service),
                                           "authentication_service must be an instance of AuthenticationService.")),
      unit_of_work_(require_collaborator(std::move(unit_of_work),
                                         "unit_of_work must be an instance of InvitationRegistrationUnitOfWork.")),
      clock_(&clock) {}

InvitationRegistrationResult InvitationRegistrationService::register_account(std::string_view token,
                                                                             std::string_view display_name,
                                                                             const std::string& password) {
    // Held until the login has finished. A second request waiting here with the same token then
    // finds the invitation accepted and is refused by the token lookup.
    std::lock_guard lock(mutex_);

    const Invitation invitation = invitations_->get_invitation_by_token(token);
    const std::string email = domain::normalize_email_address(invitation.email());
    authentication_->validate_new_password(password);
    // build_platform_user_account can still report the same clash further down, and both places
    // give the same message.
    if (authentication_->account_exists(email)) throw InvitationRegistrationConflictError(ACCOUNT_ALREADY_EXISTS);
    const PlatformUserRole role = staff_role(invitation.role());

    // The lambda lets the result be const although it comes out of a try block; the account and
    // the accepted invitation below are built the same way.
    const PlatformUser user = [&] {
        try {
            return users_->build_user(invitation.company_id(), display_name, email, role, true);
        } catch (const PlatformUserCompanyNotFoundError& e) {
            throw InvitationRegistrationError(e.what());
        } catch (const PlatformUserCompanyUnavailableError& e) {
            throw InvitationRegistrationError(e.what());
        } catch (const PlatformUserAlreadyExistsError&) {
            throw InvitationRegistrationConflictError(
                "A platform user with this email already exists. Contact the company administrator.");
        }
    }();

    const AuthAccount account = [&] {
        try {
            // Id, company, address and name come from the built staff member, not from the
            // arguments, so the two records agree on them. The role is the invitation's own,
            // because the account uses AuthAccountRole and not the mapped staff role.
            return authentication_->build_platform_user_account(user.user_id(), user.company_id(), user.email(),
                                                                user.name(), password, invitation.role(), true);
        } catch (const AuthAccountAlreadyExistsError&) {
            throw InvitationRegistrationConflictError(ACCOUNT_ALREADY_EXISTS);
        }
    }();

    const Invitation accepted = [&] {
        try {
            // The clock is read again here, so an invitation that was valid at the lookup can
            // still be refused. The pending value stays as it was read, because the commit needs
            // both forms.
            return invitation.accept(*clock_);
        } catch (const ValueError& e) {
            throw InvitationRegistrationError(e.what());
        }
    }();

    // The two specific handlers must stay ahead of the std::exception one, since the first
    // matching handler wins.
    try {
        unit_of_work_->commit_registration(invitation, accepted, user, account);
    } catch (const InvitationRegistrationUnitOfWorkConflictError& e) {
        throw InvitationRegistrationConflictError(e.what());
    } catch (const InvitationRegistrationUnitOfWorkUnavailableError& e) {
        throw InvitationRegistrationError(e.what());
    } catch (const std::exception&) {
        std::throw_with_nested(InvitationRegistrationError("Registration transaction could not be completed."));
    }

    // The sign-up stays committed whatever happens here.
    AuthenticationResult authentication = [&] {
        try {
            return authentication_->authenticate(user.email(), password);
        } catch (const std::exception&) {
            // The message says that the account exists, because repeating the sign-up with this
            // token would meet an accepted invitation. The login failure stays attached as the
            // nested exception.
            std::throw_with_nested(InvitationRegistrationError(
                "Account was registered, but automatic login failed. Use the login form with the created "
                "credentials."));
        }
    }();

    return InvitationRegistrationResult{accepted, user, account, std::move(authentication)};
}

}  // namespace quorvel::application
