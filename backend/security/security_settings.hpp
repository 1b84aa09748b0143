#pragma once

#include <string>

namespace quorvel::backend {

// The token settings as the environment gives them. Reading refuses only what the token service
// cannot be asked about (a missing key, a lifetime that is no integer); the service's constructor
// checks the rest.
struct TokenSettings {
    static constexpr const char* SECRET_KEY_VARIABLE = "AUTH_SECRET_KEY";
    static constexpr const char* ACCESS_TOKEN_MINUTES_VARIABLE = "AUTH_ACCESS_TOKEN_MINUTES";
    static constexpr const char* ISSUER_VARIABLE = "AUTH_TOKEN_ISSUER";
    static constexpr const char* AUDIENCE_VARIABLE = "AUTH_TOKEN_AUDIENCE";

    std::string secret_key;
    long long access_token_minutes = 0;
    std::string issuer;
    std::string audience;

    // Throws TokenConfigurationError.
    static TokenSettings from_environment();
};

// The Fernet key that protects the stored SIP secrets.
struct EncryptionSettings {
    std::string encryption_key;

    // Reads SIP_CREDENTIAL_ENCRYPTION_KEY; throws SecretEncryptionConfigurationError when it is
    // missing or blank.
    static EncryptionSettings from_environment();
};

}  // namespace quorvel::backend
