/*
 * Wraps OpenSSL for HMAC-SHA256 tags, byte string comparison and random bytes. The key constructor
 * prepares one keyed context and sign duplicates it for each tag, so the prepared state stays
 * unchanged and signing needs no lock. A failed HMAC or random call becomes a StateError, never a
 * partial result.
 */
#include "backend/security/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "common/errors.hpp"

namespace quorvel::backend::crypto {

HmacSha256Key::HmacSha256Key(std::string_view key) {
    // The context takes its own reference to the algorithm, so this one can be released when the
    // constructor ends.
    std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr), &EVP_MAC_free);
    if (!mac) throw StateError("HMAC-SHA256 is unavailable.");
    std::shared_ptr<EVP_MAC_CTX> context(EVP_MAC_CTX_new(mac.get()), &EVP_MAC_CTX_free);
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    // EVP_MAC_init takes a null key pointer to mean that no key is given, and an empty view may
    // hold null. An empty key therefore needs a real address with length zero.
    static const unsigned char empty = 0;
    const auto* key_data = key.empty() ? &empty : reinterpret_cast<const unsigned char*>(key.data());
    if (!context || EVP_MAC_init(context.get(), key_data, key.size(), params) != 1) {
        throw StateError("HMAC-SHA256 is unavailable.");
    }
    prepared_ = std::move(context);
}

std::string HmacSha256Key::sign(std::string_view data) const {
    std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> context(EVP_MAC_CTX_dup(prepared_.get()),
                                                                      &EVP_MAC_CTX_free);
    std::string out(SHA256_SIZE, '\0');
    std::size_t length = 0;
    if (!context ||
        EVP_MAC_update(context.get(), reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1 ||
        EVP_MAC_final(context.get(), reinterpret_cast<unsigned char*>(out.data()), &length, out.size()) != 1 ||
        length != SHA256_SIZE) {
        throw StateError("HMAC-SHA256 computation failed.");
    }
    return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // Returns before CRYPTO_memcmp, as empty views may carry null pointers.
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string random_bytes(std::size_t count) {
    std::string out(count, '\0');
    // A count of zero gives an empty string without asking the random source.
    if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
        throw StateError("The system random source is unavailable.");
    }
    return out;
}

}  // namespace quorvel::backend::crypto
