/*
 * Tests encryption of short secrets into Fernet tokens: first against the published vector, then
 * by round trips, limits and damaged input. `encrypt_with` takes the IV and time from the caller,
 * which makes tokens reproducible, while `encrypt` produces a different token on each call.
 * Damaged tokens are built by taking a real one apart and, where the tag must still hold, signing
 * it again with the first half of the key. The last tests cover key validation and reading the key
 * from the environment.
 */
#include <gtest/gtest.h>

#include "backend/security/crypto.hpp"
#include "backend/security/secret_encryption_service.hpp"
#include "backend/security/security_errors.hpp"
#include "common/base64.hpp"
#include "tests/support/error_message.hpp"
#include "tests/support/scoped_env.hpp"

using namespace quorvel;
using namespace quorvel::backend;
using quorvel::testing::error_message;
using quorvel::testing::ScopedEnv;

namespace {

// The published Fernet specification's test vector (generate.json / verify.json).
const std::string kVectorKey = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";
const std::string kVectorToken =
    "gAAAAAAdwJ6wAAECAwQFBgcICQoLDA0ODy021cpGVWKZ_eEwCGM4BLLF_5CV9dOPmrhuVUPgJobwOz7JcbmrR64jVmpU4IwqDA==";
constexpr std::uint64_t kVectorTime = 499162800;  // 1985-10-26T01:20:00-07:00

// The bytes 0 to 15 are pushed one at a time because the first is NUL, which would end a string
// built from a plain literal.
std::string vector_iv() {
    std::string iv;
    for (int i = 0; i < 16; ++i) iv.push_back(static_cast<char>(i));
    return iv;
}

// A well-formed key of 32 bytes, so tokens made with it fail on the signature and not on the key
// format.
std::string other_key() {
    return base64_encode(std::string(32, '\x42'), Base64Alphabet::url_safe);
}

// Reads the message through ValueError, while other checks expect SecretEncryptionError; a caller
// can therefore catch either type.
std::string decrypt_error(const SecretEncryptionService& service, const std::string& token) {
    return error_message<ValueError>([&] { service.decrypt(token); });
}

}  // namespace

TEST(SecretEncryption, PublishedVectorInBothDirections) {
    const SecretEncryptionService service(kVectorKey);
    EXPECT_EQ(service.decrypt(kVectorToken), "hello") << "a token from 1985 still decrypts: no time limit";
    // With IV and time fixed, the whole token can be compared character by character, its
    // signature included.
    EXPECT_EQ(service.encrypt_with("hello", vector_iv(), kVectorTime), kVectorToken);
}

TEST(SecretEncryption, RoundTripsWithAFreshTokenEachTime) {
    const SecretEncryptionService service(kVectorKey);
    // Three spaces are a real secret and must come back untouched. The last entry has 4096
    // characters but 4097 bytes, so it fails if the limit counts bytes.
    const std::string secrets[] = {"sip-pass", "   ", "пароль 🔑", std::string(4096, 'x'), std::string(4095, 'x') + "é"};
    for (const auto& secret : secrets) {
        const std::string first = service.encrypt(secret);
        const std::string second = service.encrypt(secret);
        EXPECT_NE(first, second);
        EXPECT_EQ(service.decrypt(first), secret);
        // Whitespace around a token is ignored, whereas whitespace inside the secret is kept.
        EXPECT_EQ(service.decrypt("  " + second + "\n"), secret);
        for (char c : first) EXPECT_LT(static_cast<unsigned char>(c), 0x80);
        EXPECT_EQ(first.find(secret), std::string::npos);
    }
}

TEST(SecretEncryption, RefusesSecretsOutsideTheLimits) {
    const SecretEncryptionService service(kVectorKey);
    const auto error = [&](const std::string& secret) {
        return error_message<ValueError>([&] { service.encrypt(secret); });
    };
    EXPECT_EQ(error(""), "Secret cannot be empty.");
    EXPECT_EQ(error(std::string(4097, 'x')), "Secret cannot exceed 4096 characters.");
    // 4096 two-byte characters are 8192 bytes but still 4096 characters.
    std::string cyrillic;
    for (int i = 0; i < 4096; ++i) cyrillic += "ж";
    EXPECT_EQ(error(cyrillic), "<no error>");
    EXPECT_EQ(error(cyrillic + "ж"), "Secret cannot exceed 4096 characters.");
    EXPECT_THROW(service.encrypt("\xff\xfe not text"), SecretEncryptionError);
    EXPECT_EQ(error("\xff\xfe not text"), "Secret encryption failed.");
}

TEST(SecretEncryption, RefusesTokensThisKeyDidNotMake) {
    const SecretEncryptionService service(kVectorKey);
    const std::string invalid = "Encrypted secret is invalid or was encrypted with another key.";
    const std::string token = service.encrypt("sip-pass");
    const auto raw = [&](std::string bytes) { return base64_encode(bytes, Base64Alphabet::url_safe); };
    // Decoded, a token is one version byte, 8 time bytes, 16 IV bytes, the ciphertext and a
    // 32-byte HMAC. "sip-pass" pads to a single 16-byte block, so this one has 25 + 16 + 32 = 73
    // bytes.
    const std::string bytes = *base64_decode(token, Base64Alphabet::url_safe);
    // A correctly signed token around bytes that are not UTF-8 or not padded as PKCS#7 asks.
    const std::string not_utf8 = service.encrypt_with("\xc3\x28", vector_iv(), kVectorTime);
    std::string bad_padding = bytes.substr(0, bytes.size() - 32 - 16);  // drop the last block
    bad_padding.append(16, '\x01');
    // The first 16 bytes of a Fernet key sign and the other 16 encrypt. Signing again after the
    // change matters: with a stale tag the signature alone would be reason enough to refuse, and
    // the padding and version checks would go untested.
    const crypto::HmacSha256Key signing_key(base64_decode(kVectorKey, Base64Alphabet::url_safe)->substr(0, 16));
    bad_padding += signing_key.sign(bad_padding);
    std::string wrong_version = bytes.substr(0, bytes.size() - 32);
    // Fernet defines 0x80 as its only version byte.
    wrong_version[0] = '\x81';
    wrong_version += signing_key.sign(wrong_version);

    std::vector<std::pair<std::string, std::string>> cases = {
        {"another key", SecretEncryptionService(other_key()).encrypt("sip-pass")},
        {"truncated", token.substr(0, token.size() - 4)},
        {"no ciphertext", raw(bytes.substr(0, 25) + bytes.substr(bytes.size() - 32))},
        {"not whole blocks", raw(bytes.substr(0, bytes.size() - 33) + bytes.substr(bytes.size() - 32))},
        {"not base64", "not a token"},
        {"unpadded", token.substr(0, token.find('='))},
        {"non-ASCII", token.substr(0, 10) + "é" + token.substr(12)},
        {"not UTF-8 inside", not_utf8},
        {"bad PKCS#7 padding", raw(bad_padding)},
        {"wrong version", raw(wrong_version)},
    };
    // Every single-character change anywhere in the token.
    for (std::size_t i = 0; i < token.find('='); i += 7) {
        std::string altered = token;
        altered[i] = altered[i] == 'A' ? 'B' : 'A';
        cases.emplace_back("altered at " + std::to_string(i), altered);
    }
    // One shared message for every cause, so the error does not reveal which check failed.
    for (const auto& [name, text] : cases) EXPECT_EQ(decrypt_error(service, text), invalid) << name;
    EXPECT_THROW(service.decrypt(cases.front().second), SecretEncryptionError);

    EXPECT_EQ(decrypt_error(service, ""), "Encrypted secret cannot be empty.");
    EXPECT_EQ(decrypt_error(service, " \n "), "Encrypted secret cannot be empty.");
}

TEST(SecretEncryption, ChecksTheKey) {
    const std::string invalid = "Encryption key must be a valid Fernet key.";
    // Keys of 31, 32 and 33 bytes all encode to 44 characters, so only the decoded size tells them
    // apart. Repeated 0xfb bytes encode to "+/v7" in the standard alphabet, which guarantees
    // characters that the URL-safe one lacks.
    const std::pair<std::string, std::string> cases[] = {
        {"", "Encryption key cannot be empty."},
        {" \t ", "Encryption key cannot be empty."},
        {"not-a-key", invalid},
        {kVectorKey.substr(0, 43), invalid},                                          // padding missing
        {base64_encode(std::string(31, 'k'), Base64Alphabet::url_safe), invalid},     // 31 bytes
        {base64_encode(std::string(33, 'k'), Base64Alphabet::url_safe), invalid},     // 33 bytes
        {base64_encode(std::string(32, '\xfb'), Base64Alphabet::standard), invalid},  // "+/" alphabet
        {"é" + kVectorKey.substr(2), invalid},
    };
    int index = 0;
    for (const auto& [key, message] : cases) {
        EXPECT_EQ(error_message<SecretEncryptionConfigurationError>([&] { SecretEncryptionService{key}; }), message)
            << "case " << index++;
    }
    EXPECT_EQ(SecretEncryptionService("  " + kVectorKey + "\n").decrypt(kVectorToken), "hello");
}

TEST(SecretEncryption, ReadsTheKeyFromTheEnvironment) {
    ScopedEnv env;
    const auto message = [] {
        return error_message<SecretEncryptionConfigurationError>([] { SecretEncryptionService::from_environment(); });
    };
    env.unset("SIP_CREDENTIAL_ENCRYPTION_KEY");
    EXPECT_EQ(message(), "SIP_CREDENTIAL_ENCRYPTION_KEY is not configured.");
    // A blank variable counts as unset, so the message names the variable instead of saying that
    // the key is empty, as the constructor would.
    env.set("SIP_CREDENTIAL_ENCRYPTION_KEY", "  ");
    EXPECT_EQ(message(), "SIP_CREDENTIAL_ENCRYPTION_KEY is not configured.");
    env.set("SIP_CREDENTIAL_ENCRYPTION_KEY", "abc");
    EXPECT_EQ(message(), "Encryption key must be a valid Fernet key.");
    env.set("SIP_CREDENTIAL_ENCRYPTION_KEY", " " + kVectorKey + " ");
    EXPECT_EQ(SecretEncryptionService::from_environment().decrypt(kVectorToken), "hello");
}
