#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "application/ports/password_service_port.hpp"
#include "application/ports/token_service_port.hpp"
#include "backend/security/password_service.hpp"
#include "backend/security/token_service.hpp"
#include "common/clock.hpp"
#include "common/errors.hpp"

// The real security services, set up for tests: Argon2id with the cheapest parameters the library
// takes, and a token service under a key that exists only here.
namespace quorvel::testing {

inline constexpr backend::Argon2Parameters CHEAP_ARGON2{1, 8, 1, 16, 32};
inline constexpr const char* TEST_TOKEN_KEY =
    "test-only-signing-key-0123456789-abcdefghijklmnopqrstuvwxyz-ABCDEFGHIJ";

// A password that meets the policy.
inline constexpr const char* STRONG_PASSWORD = "Correct-Horse-7-Battery";

inline std::shared_ptr<backend::TokenService> test_token_service(const WallClock& clock) {
    return std::make_shared<backend::TokenService>(TEST_TOKEN_KEY, backend::TokenService::DEFAULT_ACCESS_TOKEN_MINUTES,
                                                   backend::TokenService::DEFAULT_ISSUER,
                                                   backend::TokenService::DEFAULT_AUDIENCE, clock);
}

// The real password service behind a counter of its calls, with a hook that runs while a password
// is being hashed or verified (where a real sign-up or login spends its time).
class ObservedPasswordService final : public application::PasswordServicePort {
public:
    explicit ObservedPasswordService(backend::Argon2Parameters parameters = CHEAP_ARGON2) : real_(parameters) {}

    void validate_password(const std::string& password) const override { real_.validate_password(password); }
    std::string hash_password(const std::string& password) const override {
        ++hash_calls;
        if (during_hash) std::exchange(during_hash, nullptr)();
        return real_.hash_password(password);
    }
    std::pair<bool, std::optional<std::string>> verify_and_update(const std::string& password,
                                                                  const std::string& password_hash) const override {
        ++verify_calls;
        if (during_verify) std::exchange(during_verify, nullptr)();
        return real_.verify_and_update(password, password_hash);
    }

    mutable std::atomic<int> hash_calls{0};
    mutable std::atomic<int> verify_calls{0};
    // Each runs once, in the next hashing or verification.
    mutable std::function<void()> during_hash;
    mutable std::function<void()> during_verify;

private:
    backend::PasswordService real_;
};

// A token port that refuses every request.
class FailingTokenService final : public application::TokenServicePort {
public:
    std::string create_access_token(const std::string&, const std::string&, const std::string&,
                                    const std::optional<std::string>&, bool) const override {
        throw StateError("Token signing is unavailable.");
    }
};

}  // namespace quorvel::testing
