#pragma once

#include <optional>
#include <string>
#include <utility>

namespace quorvel::application {

// Password policy and hashing, as the login and account creation need them.
class PasswordServicePort {
public:
    virtual ~PasswordServicePort() = default;

    // Throws a ValueError carrying the policy's message when the password breaks the policy.
    virtual void validate_password(const std::string& password) const = 0;

    // Applies the policy first (same errors), then returns a self-describing salted hash.
    virtual std::string hash_password(const std::string& password) const = 0;

    // (matches, new hash). The new hash is present only when the password matches and the stored
    // hash was made with outdated parameters. Never throws: an empty argument or a hash that cannot
    // be read gives (false, absent).
    virtual std::pair<bool, std::optional<std::string>> verify_and_update(const std::string& password,
                                                                          const std::string& password_hash) const = 0;
};

}  // namespace quorvel::application
