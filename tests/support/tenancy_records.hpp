#pragma once

#include <atomic>
#include <string>

#include "common/clock.hpp"
#include "domain/auth/auth_account.hpp"
#include "domain/companies/company.hpp"
#include "domain/platform_users/platform_user.hpp"

// Valid companies, employees and login accounts for storage tests, each with an address of its own
// unless the test names one.
namespace quorvel::testing {

inline std::string unique_email(const std::string& prefix = "user") {
    static std::atomic<int> counter{0};
    return prefix + std::to_string(counter.fetch_add(1)) + "@example.com";
}

inline domain::Company make_company(const std::string& email = unique_email("company"),
                                    const WallClock& clock = SystemWallClock::instance()) {
    return domain::Company::create("Acme Translations", email, std::nullopt, domain::CompanyLicenseType::TRIAL, clock);
}

// An employee and its login account, agreeing in company, address, name, role and status.
struct Employee {
    domain::PlatformUser user;
    domain::AuthAccount account;
};

inline Employee make_employee(const domain::Company& company, const std::string& email = unique_email(),
                              domain::PlatformUserRole role = domain::PlatformUserRole::OPERATOR,
                              const WallClock& clock = SystemWallClock::instance()) {
    auto user = domain::PlatformUser::create(company.company_id(), "Anna Petrova", email, role, clock);
    auto account = domain::AuthAccount::create(
        user.email(), user.name(), "$argon2id$v=19$m=65536,t=3,p=4$c2FsdA$aGFzaA",
        domain::enum_from_value<domain::AuthAccountRole>(domain::to_string(role)), user.user_id(), company.company_id(),
        false, clock);
    return {user, account};
}

inline domain::AuthAccount make_super_admin(const std::string& email = unique_email("root")) {
    return domain::AuthAccount::create(email, "Platform Owner", "$argon2id$v=19$m=65536,t=3,p=4$c2FsdA$aGFzaA",
                                       domain::AuthAccountRole::SUPER_ADMINISTRATOR, std::nullopt, std::nullopt, true);
}

}  // namespace quorvel::testing
