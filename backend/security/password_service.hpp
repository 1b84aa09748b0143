#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "application/ports/password_service_port.hpp"

namespace quorvel::backend {

// Argon2id cost parameters. The defaults are the second recommended set of RFC 9106 (libargon2 has
// no "recommended" constant of its own): 3 passes over 64 MiB with 4 lanes, a 16-byte salt and a
// 32-byte tag.
struct Argon2Parameters {
    std::uint32_t time_cost = 3;
    std::uint32_t memory_cost_kib = 64 * 1024;
    std::uint32_t parallelism = 4;
    std::uint32_t salt_length = 16;
    std::uint32_t hash_length = 32;

    bool operator==(const Argon2Parameters&) const = default;
};

// Password policy and Argon2id hashing. Stateless after construction: one instance serves every
// request thread.
class PasswordService final : public application::PasswordServicePort {
public:
    static constexpr std::size_t MINIMUM_PASSWORD_LENGTH = 12;
    static constexpr std::size_t MAXIMUM_PASSWORD_LENGTH = 256;

    // Tests pass cheap parameters; the server always uses the defaults.
    explicit PasswordService(Argon2Parameters parameters = Argon2Parameters{});

    // Lengths count code points of the password exactly as received (never trimmed); letter case,
    // digits and numerals follow the Unicode properties. Throws PasswordValidationError with the
    // first rule that fails.
    void validate_password(const std::string& password) const override;

    // The policy, then a fresh Argon2id hash in the standard encoded form
    // ("$argon2id$v=19$m=65536,t=3,p=4$<salt>$<tag>").
    std::string hash_password(const std::string& password) const override;

    // Verifies with the parameters the stored hash carries. Never throws.
    std::pair<bool, std::optional<std::string>> verify_and_update(const std::string& password,
                                                                  const std::string& password_hash) const override;

    const Argon2Parameters& parameters() const { return parameters_; }

private:
    std::string hash_unchecked(const std::string& password) const;

    Argon2Parameters parameters_;
};

}  // namespace quorvel::backend
