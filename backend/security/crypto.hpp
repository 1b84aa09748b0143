#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

// Thin wrappers over OpenSSL shared by the security services. Byte strings travel in std::string.
namespace quorvel::backend::crypto {

inline constexpr std::size_t SHA256_SIZE = 32;

// An HMAC-SHA256 key prepared once: every tag starts from a copy of the keyed state, which saves
// the algorithm look-up and the key schedule on each request. Copies share the prepared state,
// which is only ever read, so one instance serves every thread.
class HmacSha256Key {
public:
    explicit HmacSha256Key(std::string_view key);
    std::string sign(std::string_view data) const;

private:
    std::shared_ptr<EVP_MAC_CTX> prepared_;
};

// Compares in time that depends only on the lengths, so a forger learns nothing from timing.
bool constant_time_equal(std::string_view a, std::string_view b);

// Bytes from the operating system's cryptographic source; throws StateError when it is unavailable.
std::string random_bytes(std::size_t count);

}  // namespace quorvel::backend::crypto
