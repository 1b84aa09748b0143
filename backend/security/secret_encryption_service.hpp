#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "application/ports/secret_encryption_service_port.hpp"
#include "backend/security/crypto.hpp"

namespace quorvel::backend {

// Encrypts the secrets the server must later hand to a peer (SIP passwords) as Fernet tokens:
// version byte 0x80, 64-bit creation time, 128-bit IV, AES-128-CBC with PKCS#7 padding and an
// HMAC-SHA256 tag over all of it, in URL-safe base64. Tokens never expire.
class SecretEncryptionService final : public application::SecretEncryptionServicePort {
public:
    static constexpr const char* ENVIRONMENT_VARIABLE = "SIP_CREDENTIAL_ENCRYPTION_KEY";
    static constexpr std::size_t MAXIMUM_SECRET_LENGTH = 4096;
    static constexpr std::size_t IV_SIZE = 16;

    // The Fernet key text (32 bytes in URL-safe base64, 44 characters), trimmed: the first half
    // signs, the second half encrypts. Throws SecretEncryptionConfigurationError.
    explicit SecretEncryptionService(std::string_view encryption_key);

    static SecretEncryptionService from_environment();

    // Secrets of 1 to 4096 characters, UTF-8, not trimmed. A fresh IV and the current time every
    // time, so the same secret never gives the same token twice.
    std::string encrypt(const std::string& secret) const override;

    // Trims the token first. Throws ValueError for a blank token and SecretEncryptionError for one
    // that this key did not make or whose content is not UTF-8.
    std::string decrypt(const std::string& encrypted_secret) const override;

    // The token of the given bytes with a chosen IV and creation time (seconds since the epoch).
    // Only the published Fernet test vectors need to choose them.
    std::string encrypt_with(std::string_view plaintext, std::string_view iv, std::uint64_t timestamp) const;

private:
    // Built from the 32 key bytes: the first half signs, the second half encrypts.
    struct KeyBytes {
        std::string bytes;
    };
    static KeyBytes decode_key(std::string_view encryption_key);
    explicit SecretEncryptionService(KeyBytes key);

    crypto::HmacSha256Key signing_key_;
    std::string encryption_key_;
};

}  // namespace quorvel::backend
