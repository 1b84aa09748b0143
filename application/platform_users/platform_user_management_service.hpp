#pragma once

#include <memory>
#include <string_view>

#include "application/platform_users/platform_user_management_errors.hpp"
#include "application/platform_users/platform_user_management_unit_of_work.hpp"
#include "common/clock.hpp"
#include "domain/auth/auth_account.hpp"
#include "domain/auth/auth_account_repository.hpp"
#include "domain/companies/company_repository.hpp"
#include "domain/platform_users/platform_user.hpp"
#include "domain/platform_users/platform_user_repository.hpp"

namespace quorvel::application {

// The changes administrators make to employees, and who may make them. An employee and its login
// account always change together: the account takes the employee's company, address, name, role and
// status, and both are saved in one transaction.
//
// Who may manage whom:
//   super administrator (flag and role agree)   every employee of every company; any company, any role
//   company administrator with a company         the employees of that company but their own record;
//                                                no move to another company, never the company
//                                                administrator's role (so no other administrator either)
//   anybody else                                 nobody
class PlatformUserManagementService {
public:
    // Null collaborators are TypeErrors.
    PlatformUserManagementService(std::shared_ptr<domain::PlatformUserRepository> user_repository,
                                  std::shared_ptr<domain::AuthAccountRepository> account_repository,
                                  std::shared_ptr<domain::CompanyRepository> company_repository,
                                  std::shared_ptr<PlatformUserManagementUnitOfWork> unit_of_work,
                                  const WallClock& clock = SystemWallClock::instance());

    // The requested company must exist and be active.
    domain::PlatformUser update_user(const domain::AuthAccount& actor_account, const Uuid& user_id,
                                     const Uuid& company_id, std::string_view name, std::string_view email,
                                     domain::PlatformUserRole role, domain::PlatformUserStatus status);
    // Whatever the company's status; the employee keeps its role.
    domain::PlatformUser archive_user(const domain::AuthAccount& actor_account, const Uuid& user_id);

private:
    struct Target {
        domain::PlatformUser user;
        domain::AuthAccount account;
    };

    Target load_target(const domain::AuthAccount& actor_account, const Uuid& user_id) const;
    void require_save(const domain::PlatformUser& user, const domain::AuthAccount& account);

    std::shared_ptr<domain::PlatformUserRepository> users_;
    std::shared_ptr<domain::AuthAccountRepository> accounts_;
    std::shared_ptr<domain::CompanyRepository> companies_;
    std::shared_ptr<PlatformUserManagementUnitOfWork> unit_of_work_;
    const WallClock* clock_;
};

}  // namespace quorvel::application
