/*
 * Turns secrets into signed, encrypted text tokens and back, with one key split into a signing
 * half and an encryption half. Encryption builds the header, appends the ciphertext, signs
 * everything so far and encodes the result. Decryption goes the other way and checks the layout
 * and the signature before it decrypts. Both directions share run_cipher and the two key halves,
 * which are set at construction and not changed by the methods here.
 */
#include "backend/security/secret_encryption_service.hpp"

#include <openssl/evp.h>

#include <chrono>
#include <memory>

#include "backend/security/crypto.hpp"
#include "backend/security/security_errors.hpp"
#include "backend/security/security_settings.hpp"
#include "common/base64.hpp"
#include "common/text.hpp"
#include "common/time.hpp"

namespace quorvel::backend {

namespace {

constexpr unsigned char kVersion = 0x80;
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kBlockSize = 16;
// Version, time and IV take 1 + 8 + 16 = 25 bytes. With one cipher block and the 32-byte tag, the
// shortest token is 73 bytes before base64.
constexpr std::size_t kHeaderSize = 1 + 8 + SecretEncryptionService::IV_SIZE;
constexpr std::size_t kTagSize = crypto::SHA256_SIZE;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The cast matters where char is signed: bytes from 0x80 up would be negative there and pass the
// comparison.
bool is_ascii(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// A bad layout, a wrong signature, a failed decryption and content that is not UTF-8 share this
// message, so the caller cannot tell which check failed.
SecretEncryptionError invalid_token() {
    return SecretEncryptionError("Encrypted secret is invalid or was encrypted with another key.");
}

// AES-128-CBC with PKCS#7 padding; gives false when OpenSSL refuses (a bad padding on decryption).
bool run_cipher(bool encrypt, std::string_view key, std::string_view iv, std::string_view input, std::string& output) {
    CipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!context) return false;
    const auto* key_bytes = reinterpret_cast<const unsigned char*>(key.data());
    const auto* iv_bytes = reinterpret_cast<const unsigned char*>(iv.data());
    if (EVP_CipherInit_ex(context.get(), EVP_aes_128_cbc(), nullptr, key_bytes, iv_bytes, encrypt ? 1 : 0) != 1) {
        return false;
    }
    // Padding adds 1 to 16 bytes, so one extra block is enough room: a 16-byte input encrypts to
    // 32 bytes.
    output.assign(input.size() + kBlockSize, '\0');
    auto* out = reinterpret_cast<unsigned char*>(output.data());
    int written = 0;
    int final_written = 0;
    // The final call writes behind what the update wrote. When encrypting it adds the padded last
    // block, and when decrypting it checks and removes the padding.
    if (EVP_CipherUpdate(context.get(), out, &written, reinterpret_cast<const unsigned char*>(input.data()),
                         static_cast<int>(input.size())) != 1 ||
        EVP_CipherFinal_ex(context.get(), out + written, &final_written) != 1) {
        return false;
    }
    // Drops the spare room. A 5-byte secret starts with a 21-byte buffer and ends as 16 bytes of
    // ciphertext.
    output.resize(static_cast<std::size_t>(written + final_written));
    return true;
}

}  // namespace

SecretEncryptionService::KeyBytes SecretEncryptionService::decode_key(std::string_view encryption_key) {
    const std::string key_text = text::strip(encryption_key);
    if (key_text.empty()) throw SecretEncryptionConfigurationError("Encryption key cannot be empty.");
    std::optional<std::string> key;
    // Text with non-ASCII bytes is not decoded at all. The key then stays empty and gets the same
    // error as bad base64 or a wrong length.
    if (is_ascii(key_text)) key = base64_decode(key_text, Base64Alphabet::url_safe, Base64Padding::with_padding);
    if (!key || key->size() != kKeySize) {
        throw SecretEncryptionConfigurationError("Encryption key must be a valid Fernet key.");
    }
    return KeyBytes{std::move(*key)};
}

SecretEncryptionService::SecretEncryptionService(std::string_view encryption_key)
    : SecretEncryptionService(decode_key(encryption_key)) {}

// The KeyBytes wrapper sets this constructor apart from the one that takes key text. Bytes 0 to 15
// sign and bytes 16 to 31 encrypt, which is the 16-byte key AES-128 needs.
SecretEncryptionService::SecretEncryptionService(KeyBytes key)
    : signing_key_(std::string_view(key.bytes).substr(0, kKeySize / 2)),
      encryption_key_(key.bytes.substr(kKeySize / 2)) {}

SecretEncryptionService SecretEncryptionService::from_environment() {
    return SecretEncryptionService(EncryptionSettings::from_environment().encryption_key);
}

// An empty or overlong secret is the caller's mistake and gives a plain ValueError. Failures after
// that point come out as SecretEncryptionError.
std::string SecretEncryptionService::encrypt(const std::string& secret) const {
    if (secret.empty()) throw ValueError("Secret cannot be empty.");
    if (text::length(secret) > MAXIMUM_SECRET_LENGTH) {
        throw ValueError("Secret cannot exceed " + std::to_string(MAXIMUM_SECRET_LENGTH) + " characters.");
    }
    try {
        // Bytes that are not UTF-8 would encrypt but could never be decrypted back to text.
        if (!text::is_valid_utf8(secret)) throw SecretEncryptionError("Secret encryption failed.");
        const auto now = std::chrono::floor<std::chrono::seconds>(utc_now()).time_since_epoch().count();
        return encrypt_with(secret, crypto::random_bytes(IV_SIZE), static_cast<std::uint64_t>(now));
    } catch (const SecretEncryptionError&) {
        // Passes the error on as it is, ahead of the general handler that turns other exceptions
        // into this type.
        throw;
    } catch (const std::exception&) {
        throw SecretEncryptionError("Secret encryption failed.");
    }
}

std::string SecretEncryptionService::encrypt_with(std::string_view plaintext, std::string_view iv,
                                                  std::uint64_t timestamp) const {
    // A shorter IV would let the cipher read past its end, and a longer one would shift the
    // ciphertext away from where decrypt looks for it.
    if (iv.size() != IV_SIZE) throw SecretEncryptionError("Secret encryption failed.");
    std::string token;
    token.reserve(kHeaderSize + plaintext.size() + kBlockSize + kTagSize);
    token.push_back(static_cast<char>(kVersion));
    // Writes the time with the highest byte first: 0x01020304 becomes 00 00 00 00 01 02 03 04.
    for (int shift = 56; shift >= 0; shift -= 8) token.push_back(static_cast<char>((timestamp >> shift) & 0xFF));
    token.append(iv);
    std::string ciphertext;
    if (!run_cipher(true, encryption_key_, iv, plaintext, ciphertext)) {
        throw SecretEncryptionError("Secret encryption failed.");
    }
    token += ciphertext;
    // The tag covers version, time, IV and ciphertext, so it has to be computed before it is
    // appended.
    token += signing_key_.sign(token);
    return base64_encode(token, Base64Alphabet::url_safe, Base64Padding::with_padding);
}

std::string SecretEncryptionService::decrypt(const std::string& encrypted_secret) const {
    const std::string token_text = text::strip(encrypted_secret);
    if (token_text.empty()) throw ValueError("Encrypted secret cannot be empty.");
    const std::optional<std::string> token =
        base64_decode(token_text, Base64Alphabet::url_safe, Base64Padding::with_padding);
    // The minimum size is tested first, so the subtraction below cannot wrap and the first byte
    // exists. What lies between header and tag must be whole cipher blocks.
    if (!token || token->size() < kHeaderSize + kBlockSize + kTagSize ||
        (token->size() - kHeaderSize - kTagSize) % kBlockSize != 0 ||
        static_cast<unsigned char>((*token)[0]) != kVersion) {
        throw invalid_token();
    }
    const std::string_view bytes(*token);
    const std::string_view signed_part = bytes.substr(0, bytes.size() - kTagSize);
    // Checking the tag before decrypting means that altered ciphertext never reaches the padding
    // check.
    if (!crypto::constant_time_equal(bytes.substr(signed_part.size()), signing_key_.sign(signed_part))) {
        throw invalid_token();
    }
    std::string plaintext;
    // The IV follows the version and time at offset 9, and the ciphertext starts at offset 25.
    if (!run_cipher(false, encryption_key_, bytes.substr(1 + 8, IV_SIZE), signed_part.substr(kHeaderSize), plaintext) ||
        !text::is_valid_utf8(plaintext)) {
        throw invalid_token();
    }
    return plaintext;
}

}  // namespace quorvel::backend
