#pragma once

#include <string>

#include "application/auth/authentication_service.hpp"
#include "domain/auth/auth_account_repository.hpp"

namespace quorvel::backend {

// The platform's super administrator as the environment names it.
struct SuperAdministratorSettings {
    std::string email;     // SUPER_ADMIN_EMAIL, trimmed and lower-cased
    std::string password;  // SUPER_ADMIN_PASSWORD, exactly as set: never trimmed
    std::string name;      // SUPER_ADMIN_NAME, trimmed, default "Super Administrator"

    // ValueError for an empty e-mail, password or name, in that order: both the e-mail and the
    // password are required even when the account already exists.
    static SuperAdministratorSettings from_environment();
};

// Creates the super administrator's account unless an account already has its e-mail; an existing
// account is left exactly as it is (its password and name are not compared with the settings).
// The password policy applies to a new account. Gives true when it created the account.
bool ensure_super_administrator(application::AuthenticationService& authentication_service,
                                const domain::AuthAccountRepository& account_repository,
                                const SuperAdministratorSettings& settings);

}  // namespace quorvel::backend
