#pragma once

#include <optional>
#include <string>

#include "common/time.hpp"

namespace quorvel::backend {

// The verified content of one access token.
struct AccessTokenData {
    std::string user_id;
    std::string email;
    std::string role;
    std::optional<std::string> company_id;
    bool is_super_admin = false;
    std::string token_id;
    Instant issued_at;
    Instant expires_at;
};

}  // namespace quorvel::backend
