#pragma once

#include <string>

namespace quorvel::desktop {

// The signed-in user; never changes (a new sign-in makes a new record). The role comes in two forms:
// the display form after login ("Company Administrator") and the raw value after company sign-up
// ("company_administrator"); readers that decide by role reduce it first.
struct UserSession {
    std::string user_id;
    std::string username;
    std::string email;
    std::string role;
    std::string account_status = "active";
    std::string platform_user_id;
    std::string company_id;
    std::string company_name;
    std::string license_type;
    std::string access_token;
    std::string token_type = "bearer";
    std::string refresh_token;
    bool is_super_admin = false;
};

}  // namespace quorvel::desktop
