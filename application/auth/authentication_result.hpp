#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "common/time.hpp"
#include "common/uuid.hpp"
#include "domain/auth/auth_account_role.hpp"

namespace quorvel::application {

// A successful login: who logged in, as what, and the access token issued for it.
struct AuthenticationResult {
    Uuid account_id;
    std::optional<Uuid> platform_user_id;
    std::optional<Uuid> company_id;
    std::string email;
    std::string display_name;
    domain::AuthAccountRole role = domain::AuthAccountRole::OPERATOR;
    bool is_super_admin = false;
    std::string access_token;
    Instant last_login_at{};  // the login time just stored

    bool operator==(const AuthenticationResult&) const = default;
};

// The access token is left out of the printed form.
std::ostream& operator<<(std::ostream& out, const AuthenticationResult& result);

}  // namespace quorvel::application
