#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "application/ports/token_service_port.hpp"
#include "backend/security/access_token_data.hpp"
#include "backend/security/crypto.hpp"
#include "backend/security/security_settings.hpp"
#include "common/clock.hpp"

namespace quorvel::backend {

// Issues and checks the HS256 JWT access tokens of every protected route. Keeps only its
// configuration, so one instance serves every request thread.
class TokenService final : public application::TokenServicePort {
public:
    static constexpr const char* ALGORITHM = "HS256";
    static constexpr long long DEFAULT_ACCESS_TOKEN_MINUTES = 30;
    static constexpr const char* DEFAULT_ISSUER = "quorvel-backend";
    static constexpr const char* DEFAULT_AUDIENCE = "quorvel-desktop";
    static constexpr std::size_t MINIMUM_SECRET_KEY_LENGTH = 64;
    // Keeps every expiry inside the years that timestamps can be written in (up to 9999).
    static constexpr long long MAXIMUM_ACCESS_TOKEN_MINUTES = 4'000'000'000LL;

    // Checks, in this order, the key length, the lifetime, the issuer and the audience (each after
    // trimming); throws TokenConfigurationError.
    explicit TokenService(std::string_view secret_key, long long access_token_minutes = DEFAULT_ACCESS_TOKEN_MINUTES,
                          std::string_view issuer = DEFAULT_ISSUER, std::string_view audience = DEFAULT_AUDIENCE,
                          const WallClock& clock = SystemWallClock::instance());
    explicit TokenService(const TokenSettings& settings, const WallClock& clock = SystemWallClock::instance());

    static TokenService from_environment(const WallClock& clock = SystemWallClock::instance());

    // Throws ValueError for an empty user id, e-mail or role.
    std::string create_access_token(const std::string& user_id, const std::string& email, const std::string& role,
                                    const std::optional<std::string>& company_id, bool is_super_admin) const override;

    // Throws TokenValidationError for every token that is missing, malformed, forged, foreign or expired.
    AccessTokenData decode_access_token(std::string_view token) const;

    long long access_token_minutes() const { return access_token_minutes_; }
    const std::string& issuer() const { return issuer_; }
    const std::string& audience() const { return audience_; }

private:
    crypto::HmacSha256Key signing_key_;
    long long access_token_minutes_;
    std::string issuer_;
    std::string audience_;
    const WallClock* clock_;
};

}  // namespace quorvel::backend
