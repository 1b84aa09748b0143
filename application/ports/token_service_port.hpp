#pragma once

#include <optional>
#include <string>

namespace quorvel::application {

// Issues the access tokens that a successful login or sign-up hands to the client.
class TokenServicePort {
public:
    virtual ~TokenServicePort() = default;

    // The signed access token text; it carries the five values and expires after the configured lifetime.
    virtual std::string create_access_token(const std::string& user_id, const std::string& email,
                                            const std::string& role, const std::optional<std::string>& company_id,
                                            bool is_super_admin) const = 0;
};

}  // namespace quorvel::application
