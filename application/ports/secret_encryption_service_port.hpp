#pragma once

#include <string>

namespace quorvel::application {

// Reversible encryption of technical secrets (SIP passwords) that must later be handed to a peer.
class SecretEncryptionServicePort {
public:
    virtual ~SecretEncryptionServicePort() = default;

    virtual std::string encrypt(const std::string& secret) const = 0;

    // Throws a ValueError when the text was not made with the current key.
    virtual std::string decrypt(const std::string& encrypted_secret) const = 0;
};

}  // namespace quorvel::application
