/*
 * Draws one-time tokens from the random source and turns a token into the hexadecimal text it is
 * stored under; the two functions share no state, and digest accepts text that generate did not
 * make.
 */
#include "application/invitations/invitation_token.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>

#include "common/base64.hpp"
#include "common/errors.hpp"
#include "common/text.hpp"

namespace quorvel::application::invitation_token {

namespace {

constexpr int TOKEN_BYTES = 32;

}  // namespace

std::string generate() {
    std::array<unsigned char, TOKEN_BYTES> bytes{};
    if (RAND_bytes(bytes.data(), TOKEN_BYTES) != 1) throw StateError("The system random source is unavailable.");
    return base64_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                         Base64Alphabet::url_safe, Base64Padding::without_padding);
}

std::string digest(std::string_view token) {
    // Stripping comes before both the test and the hash, so a token copied with a line break
    // hashes like the bare one.
    const std::string stripped = text::strip(token);
    if (stripped.empty()) throw ValueError("Invitation token cannot be empty.");
    std::array<unsigned char, EVP_MAX_MD_SIZE> hash{};
    unsigned int hash_length = 0;
    if (EVP_Digest(stripped.data(), stripped.size(), hash.data(), &hash_length, EVP_sha256(), nullptr) != 1) {
        throw StateError("SHA-256 is unavailable.");
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(hash_length * 2);
    for (unsigned int i = 0; i < hash_length; ++i) {
        // The high four bits go first: a byte 0xA7 gives "a" and then "7", so 32 bytes make 64
        // digits.
        hex.push_back(digits[hash[i] >> 4]);
        hex.push_back(digits[hash[i] & 0x0F]);
    }
    return hex;
}

}  // namespace quorvel::application::invitation_token
