#pragma once

#include <string>

#include "domain/auth/auth_account.hpp"
#include "domain/companies/company.hpp"
#include "domain/platform_users/platform_user.hpp"

namespace quorvel::application {

// A completed company sign-up: the three stored records and the access token of the new
// administrator, who is logged in at once.
struct CompanyRegistrationResult {
    domain::Company company;
    domain::PlatformUser administrator;
    domain::AuthAccount account;
    std::string access_token;
    std::string token_type = "bearer";
};

}  // namespace quorvel::application
