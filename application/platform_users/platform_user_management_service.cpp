/*
 * Changes or archives an employee together with its login account on behalf of an administrator.
 * Both operations follow one path: load the pair, test the actor's rights, derive the new
 * employee, derive the account from that employee, and hand both to the unit of work in a single
 * save. Nothing is stored before that save, so a refusal at an earlier step leaves the stored
 * records as they were. The service keeps no state between calls besides its collaborators and
 * clock.
 */
#include "application/platform_users/platform_user_management_service.hpp"

#include "application/shared/require_collaborator.hpp"

namespace quorvel::application {

using domain::AuthAccount;
using domain::AuthAccountRole;
using domain::AuthAccountStatus;
using domain::CompanyStatus;
using domain::PlatformUser;
using domain::PlatformUserRole;

namespace {

// Refuses an actor who may not make the requested change to the employee, in the order the
// refusals are reported.
void authorize(const AuthAccount& actor, const PlatformUser& employee, const Uuid& requested_company_id,
               PlatformUserRole requested_role) {
    if (actor.is_super_admin()) {
        // The flag alone grants nothing: an account that has it with another role is refused here
        // and does not fall through to the company administrator's rules.
        if (actor.role() != AuthAccountRole::SUPER_ADMINISTRATOR) {
            throw PlatformUserCompanyAccessError("Invalid Super Administrator account.");
        }
        return;
    }
    if (actor.role() != AuthAccountRole::COMPANY_ADMINISTRATOR) {
        throw PlatformUserCompanyAccessError("Company Administrator access is required.");
    }
    // Must stay ahead of the next test, which dereferences the optional company.
    if (!actor.company_id()) throw PlatformUserCompanyAccessError("Administrator account is not assigned to a company.");
    if (*actor.company_id() != employee.company_id()) {
        throw PlatformUserCompanyAccessError("Managing an employee from another company is forbidden.");
    }
    if (actor.platform_user_id() == employee.user_id()) {
        throw PlatformUserSelfManagementError("Administrator cannot modify or archive their own account.");
    }
    if (requested_company_id != employee.company_id()) {
        throw PlatformUserCompanyChangeForbiddenError("Company Administrator cannot move an employee to another company.");
    }
    if (requested_role == PlatformUserRole::COMPANY_ADMINISTRATOR) {
        throw PlatformUserRoleAssignmentForbiddenError("Company Administrator cannot assign another Company Administrator.");
    }
}

}  // namespace

// The clock is kept by address and not owned, so it must outlive the service; the repositories and
// the unit of work are shared.
PlatformUserManagementService::PlatformUserManagementService(
    std::shared_ptr<domain::PlatformUserRepository> user_repository,
    std::shared_ptr<domain::AuthAccountRepository> account_repository,
    std::shared_ptr<domain::CompanyRepository> company_repository,
    std::shared_ptr<PlatformUserManagementUnitOfWork> unit_of_work, const WallClock& clock)
    : users_(require_collaborator(std::move(user_repository),
                                  "user_repository must be an instance of PlatformUserRepository.")),
      accounts_(require_collaborator(std::move(account_repository),
                                     "account_repository must be an instance of AuthAccountRepository.")),
      companies_(require_collaborator(std::move(company_repository),
                                      "company_repository must be an instance of CompanyRepository.")),
      unit_of_work_(require_collaborator(std::move(unit_of_work),
                                         "unit_of_work must be an instance of PlatformUserManagementUnitOfWork.")),
      clock_(&clock) {}

// The actor's status is tested before either look-up, so an inactive administrator gets the same
// refusal whether or not the employee exists. Both records are required because every change here
// writes both.
PlatformUserManagementService::Target PlatformUserManagementService::load_target(const AuthAccount& actor_account,
                                                                                 const Uuid& user_id) const {
    if (actor_account.status() != AuthAccountStatus::ACTIVE) {
        throw PlatformUserCompanyAccessError("Administrator account is not active.");
    }
    auto user = users_->get_by_id(user_id);
    if (!user) throw ManagedPlatformUserNotFoundError("Platform user " + user_id.to_string() + " was not found.");
    auto account = accounts_->get_by_platform_user_id(user_id);
    if (!account) throw ManagedAuthAccountNotFoundError("Authentication account linked to the platform user was not found.");
    // Keeps an employee's change from being written onto a super administrator's login.
    if (account->is_super_admin()) {
        throw ManagedAuthAccountNotFoundError("Platform user cannot be linked to a Super Administrator account.");
    }
    return Target{std::move(*user), std::move(*account)};
}

PlatformUser PlatformUserManagementService::update_user(const AuthAccount& actor_account, const Uuid& user_id,
                                                        const Uuid& company_id, std::string_view name,
                                                        std::string_view email, PlatformUserRole role,
                                                        domain::PlatformUserStatus status) {
    Target target = load_target(actor_account, user_id);
    authorize(actor_account, target.user, company_id, role);

    // The company is looked up only after authorize, so an actor without rights gets the access
    // refusal even when the company does not exist.
    auto company = companies_->get_by_id(company_id);
    if (!company) {
        throw ManagedPlatformUserCompanyNotFoundError("Company " + company_id.to_string() + " was not found.");
    }
    // This also holds when the employee stays in the same company: a mere change of name is
    // refused while that company is archived or suspended.
    if (company->status() == CompanyStatus::ARCHIVED) {
        throw ManagedPlatformUserCompanyUnavailableError("Archived company cannot receive updated employees.");
    }
    if (company->status() == CompanyStatus::SUSPENDED) {
        throw ManagedPlatformUserCompanyUnavailableError("Suspended company cannot receive updated employees.");
    }

    PlatformUser updated = target.user.update(company_id, name, email, role, status, *clock_);
    // The values come from the updated employee, not from the arguments, so whatever update made
    // of the name and address reaches the account too and the two records agree.
    AuthAccount account = target.account.update_platform_identity(
        company_id, updated.email(), updated.name(), domain::to_auth_account_role(updated.role()),
        domain::to_auth_account_status(updated.status()), *clock_);
    require_save(updated, account);
    return updated;
}

PlatformUser PlatformUserManagementService::archive_user(const AuthAccount& actor_account, const Uuid& user_id) {
    Target target = load_target(actor_account, user_id);
    // An archive requests no new company or role, so the present ones are passed. The test for a
    // move then cannot fail, while the role test still stops a company administrator from
    // archiving an employee who holds that same role.
    authorize(actor_account, target.user, target.user.company_id(), target.user.role());

    PlatformUser archived = target.user.archive(*clock_);
    // The status is given outright, where update_user maps it from the employee; the other values
    // carry over from the archived employee.
    AuthAccount account = target.account.update_platform_identity(
        archived.company_id(), archived.email(), archived.name(), domain::to_auth_account_role(archived.role()),
        AuthAccountStatus::ARCHIVED, *clock_);
    require_save(archived, account);
    return archived;
}

void PlatformUserManagementService::require_save(const PlatformUser& user, const AuthAccount& account) {
    // The order of the handlers matters: the conflict type derives from ValueError, so with the
    // ValueError handler first a taken address would come out as the plain base error. Exceptions
    // of other types pass through unchanged.
    try {
        unit_of_work_->save(user, account);
    } catch (const PlatformUserManagementUnitOfWorkConflictError& e) {
        throw ManagedPlatformUserAlreadyExistsError(e.what());
    } catch (const ValueError& e) {
        throw PlatformUserManagementError(e.what());
    }
}

}  // namespace quorvel::application
