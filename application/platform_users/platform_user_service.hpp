#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "application/platform_users/platform_user_errors.hpp"
#include "common/clock.hpp"
#include "domain/companies/company_repository.hpp"
#include "domain/platform_users/platform_user.hpp"
#include "domain/platform_users/platform_user_repository.hpp"

namespace quorvel::application {

// Employees of companies: one e-mail address per employee, and no new or changed employees for a
// company that is archived or suspended. Administrators change employees through the employee
// management instead, which keeps the login account in step.
class PlatformUserService {
public:
    // Null collaborators are TypeErrors.
    PlatformUserService(std::shared_ptr<domain::PlatformUserRepository> user_repository,
                        std::shared_ptr<domain::CompanyRepository> company_repository,
                        const WallClock& clock = SystemWallClock::instance());

    // A new employee, not stored. The company is tested before the address. The look-up of a taken
    // address (when asked for) is an early answer only; the storage decides.
    domain::PlatformUser build_user(const Uuid& company_id, std::string_view name, std::string_view email,
                                    domain::PlatformUserRole role, bool check_email_availability = true) const;
    domain::PlatformUser create_user(const Uuid& company_id, std::string_view name, std::string_view email,
                                     domain::PlatformUserRole role);
    domain::PlatformUser update_user(const Uuid& user_id, const Uuid& company_id, std::string_view name,
                                     std::string_view email, domain::PlatformUserRole role,
                                     domain::PlatformUserStatus status);
    // Whatever the company's status.
    domain::PlatformUser archive_user(const Uuid& user_id);
    domain::PlatformUser get_user(const Uuid& user_id) const;
    // A company given must exist, whatever its status. Newest first.
    std::vector<domain::PlatformUser> list_users(const std::optional<Uuid>& company_id = std::nullopt) const;
    std::size_t count_users(const std::optional<Uuid>& company_id = std::nullopt) const;

private:
    enum class CompanyTest { strict, lenient };
    void require_company(const Uuid& company_id, CompanyTest test) const;

    std::shared_ptr<domain::PlatformUserRepository> users_;
    std::shared_ptr<domain::CompanyRepository> companies_;
    const WallClock* clock_;
};

}  // namespace quorvel::application
