/*
 * Reads the token and encryption settings from environment variables into plain structs, which the
 * services are then built from. A missing key stops the reading with a configuration error that
 * names the variable.
 */
#include "backend/security/security_settings.hpp"

#include "backend/security/secret_encryption_service.hpp"
#include "backend/security/security_errors.hpp"
#include "backend/security/token_service.hpp"
#include "common/env.hpp"
#include "common/text.hpp"

namespace quorvel::backend {

TokenSettings TokenSettings::from_environment() {
    TokenSettings settings;
    // An unset variable becomes an empty string, so unset and blank keys end in the same error.
    settings.secret_key = text::strip(get_env(SECRET_KEY_VARIABLE).value_or(""));
    if (settings.secret_key.empty()) throw TokenConfigurationError("AUTH_SECRET_KEY is not configured.");

    // A zero or negative lifetime is still an integer and gets through here; the TokenService
    // constructor refuses it.
    settings.access_token_minutes =
        integer_setting<TokenConfigurationError>(ACCESS_TOKEN_MINUTES_VARIABLE, TokenService::DEFAULT_ACCESS_TOKEN_MINUTES,
                                                 "AUTH_ACCESS_TOKEN_MINUTES must contain an integer.");

    // A variable that is set but blank is a mistake to report, not a reason to fall back.
    settings.issuer = get_env(ISSUER_VARIABLE).value_or(TokenService::DEFAULT_ISSUER);
    // The default replaces just an unset variable. A value of spaces is kept, trimmed to nothing
    // by TokenService and refused there.
    settings.audience = get_env(AUDIENCE_VARIABLE).value_or(TokenService::DEFAULT_AUDIENCE);
    return settings;
}

EncryptionSettings EncryptionSettings::from_environment() {
    EncryptionSettings settings;
    settings.encryption_key = text::strip(get_env(SecretEncryptionService::ENVIRONMENT_VARIABLE).value_or(""));
    if (settings.encryption_key.empty()) {
        throw SecretEncryptionConfigurationError("SIP_CREDENTIAL_ENCRYPTION_KEY is not configured.");
    }
    return settings;
}

}  // namespace quorvel::backend
