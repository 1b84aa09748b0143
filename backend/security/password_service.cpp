/*
 * Checks passwords against the policy, hashes them with Argon2id and verifies them against stored
 * hashes. Hashing a new password runs the policy first and then hashes with a fresh salt.
 * Verification reads the type, version and costs out of the stored text, lets libargon2 decide
 * whether the password matches, and on a match compares those values with the service's own
 * parameters. When they differ, it also returns a new hash for the caller to store. The
 * parameters, checked once in the constructor, are the state both paths share.
 */
#include "backend/security/password_service.hpp"

#include <argon2.h>

#include <algorithm>
#include <charconv>
#include <string_view>
#include <vector>

#include "backend/security/crypto.hpp"
#include "backend/security/security_errors.hpp"
#include "common/text.hpp"

namespace quorvel::backend {

namespace {

// What the encoded form of a stored hash says about how it was made.
struct StoredHash {
    argon2_type type = Argon2_id;
    std::uint32_t version = ARGON2_VERSION_10;  // the encoded form leaves out "v=" only for version 1.0
    // The salt and tag lengths in here are byte counts worked out from the base64 text, so they
    // compare directly with the configured lengths.
    Argon2Parameters parameters;
};

// The whole text has to be one decimal number that fits 32 bits. "65536" gives 65536, while "",
// "+3", "3x" and "4294967296" give nothing.
std::optional<std::uint32_t> parse_number(std::string_view text) {
    std::uint32_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// Bytes held by unpadded base64 of the given length, or nothing when no byte string encodes to it.
std::optional<std::uint32_t> base64_byte_count(std::string_view text) {
    // Each character carries 6 bits, so a single one left over after the groups of four cannot
    // fill a byte.
    if (text.empty() || text.size() % 4 == 1) return std::nullopt;
    for (char c : text) {
        const bool ok =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
        if (!ok) return std::nullopt;
    }
    // The division rounds down and so drops the unused low bits: 22 characters give 16 bytes and
    // 43 give 32.
    return static_cast<std::uint32_t>(text.size() * 3 / 4);
}

// Reads "$argon2<type>[$v=<version>]$m=<kib>,t=<passes>,p=<lanes>$<salt>$<tag>". libargon2 checks
// the same form again when it verifies; this reading only tells which type to verify as and whether
// the parameters are current.
std::optional<StoredHash> read_stored_hash(std::string_view encoded) {
    // argon2_verify receives a C string and would stop at an embedded NUL, while this reader would
    // go on past it. Refusing such text keeps both reading the same hash.
    if (encoded.find('\0') != std::string_view::npos) return std::nullopt;
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = encoded.find('$', start);
        // The last field runs to the end of the text. With the empty first one, a hash that names
        // its version splits into six fields and one without it into five.
        fields.push_back(encoded.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    // A leading "$" leaves an empty first field.
    if (fields.size() < 5 || !fields[0].empty()) return std::nullopt;
    StoredHash stored;
    if (fields[1] == "argon2id") {
        stored.type = Argon2_id;
    } else if (fields[1] == "argon2i") {
        stored.type = Argon2_i;
    } else if (fields[1] == "argon2d") {
        stored.type = Argon2_d;
    } else {
        return std::nullopt;
    }
    std::size_t next = 2;
    // Six fields mean the version stands at index 2 and the costs at 3. With five, the costs are
    // at 2 and the version 1.0 default stays.
    if (fields.size() == 6) {
        if (!fields[2].starts_with("v=")) return std::nullopt;
        auto version = parse_number(fields[2].substr(2));
        if (!version) return std::nullopt;
        stored.version = *version;
        next = 3;
    } else if (fields.size() != 5) {
        return std::nullopt;
    }
    const std::string_view costs = fields[next];
    const std::size_t first_comma = costs.find(',');
    // Adding 1 to npos would wrap to 0 and find the first comma again, so a missing comma is
    // passed on as npos.
    const std::size_t second_comma =
        first_comma == std::string_view::npos ? first_comma : costs.find(',', first_comma + 1);
    if (second_comma == std::string_view::npos) return std::nullopt;
    const std::string_view m = costs.substr(0, first_comma);
    const std::string_view t = costs.substr(first_comma + 1, second_comma - first_comma - 1);
    const std::string_view p = costs.substr(second_comma + 1);
    if (!m.starts_with("m=") || !t.starts_with("t=") || !p.starts_with("p=")) return std::nullopt;
    auto memory = parse_number(m.substr(2));
    auto passes = parse_number(t.substr(2));
    auto lanes = parse_number(p.substr(2));
    auto salt = base64_byte_count(fields[next + 1]);
    auto tag = base64_byte_count(fields[next + 2]);
    if (!memory || !passes || !lanes || !salt || !tag) return std::nullopt;
    // The encoded text gives memory before passes, but the struct takes passes first.
    stored.parameters = Argon2Parameters{*passes, *memory, *lanes, *salt, *tag};
    return stored;
}

std::string policy_message(const char* prefix, std::size_t limit, const char* suffix) {
    return std::string(prefix) + std::to_string(limit) + suffix;
}

}  // namespace

PasswordService::PasswordService(Argon2Parameters parameters) : parameters_(parameters) {
    const auto& p = parameters_;
    // Argon2 needs at least 8 KiB for each lane, so 4 lanes need 32 KiB. The lane limit is tested
    // before the multiplication, which keeps 8 * parallelism within 32 bits.
    if (p.time_cost < ARGON2_MIN_TIME || p.parallelism < ARGON2_MIN_LANES || p.parallelism > ARGON2_MAX_LANES ||
        p.memory_cost_kib < 8 * p.parallelism || p.salt_length < ARGON2_MIN_SALT_LENGTH ||
        p.hash_length < ARGON2_MIN_OUTLEN) {
        throw ValueError("Argon2 parameters are out of range.");
    }
}

void PasswordService::validate_password(const std::string& password) const {
    const std::u32string code_points = text::to_code_points(password);
    if (code_points.size() < MINIMUM_PASSWORD_LENGTH) {
        throw PasswordValidationError(
            policy_message("Password must contain at least ", MINIMUM_PASSWORD_LENGTH, " characters."));
    }
    if (code_points.size() > MAXIMUM_PASSWORD_LENGTH) {
        throw PasswordValidationError(
            policy_message("Password cannot exceed ", MAXIMUM_PASSWORD_LENGTH, " characters."));
    }
    // The rules run in a fixed order and the first that fails sets the message. Each needs just
    // one matching code point anywhere in the password.
    const auto any = [&](auto predicate) { return std::any_of(code_points.begin(), code_points.end(), predicate); };
    if (!any(text::is_lowercase)) throw PasswordValidationError("Password must contain a lowercase letter.");
    if (!any(text::is_uppercase)) throw PasswordValidationError("Password must contain an uppercase letter.");
    if (!any(text::is_digit)) throw PasswordValidationError("Password must contain a number.");
    // Fractions and Roman numerals are numbers too, so they are not special characters.
    if (!any([](char32_t c) { return !text::is_letter(c) && !text::is_numeric(c); })) {
        throw PasswordValidationError("Password must contain a special character.");
    }
}

std::string PasswordService::hash_password(const std::string& password) const {
    validate_password(password);
    return hash_unchecked(password);
}

// Leaves out the policy, so verify_and_update can renew the hash of a matching password that
// validate_password would refuse today.
std::string PasswordService::hash_unchecked(const std::string& password) const {
    const auto& p = parameters_;
    const std::string salt = crypto::random_bytes(p.salt_length);
    // argon2_encodedlen counts the terminating NUL as well, so the buffer has room for it.
    std::string encoded(
        argon2_encodedlen(p.time_cost, p.memory_cost_kib, p.parallelism, p.salt_length, p.hash_length, Argon2_id),
        '\0');
    // The null pointer tells libargon2 that the raw tag is not wanted, just the encoded text.
    const int result =
        argon2_hash(p.time_cost, p.memory_cost_kib, p.parallelism, password.data(), password.size(), salt.data(),
                    salt.size(), nullptr, p.hash_length, encoded.data(), encoded.size(), Argon2_id, ARGON2_VERSION_13);
    if (result != ARGON2_OK) throw StateError(std::string("Password hashing failed: ") + argon2_error_message(result));
    // Cuts the terminator and any unused space behind it, which would otherwise be stored as part
    // of the hash and make read_stored_hash refuse it.
    encoded.resize(encoded.find('\0'));
    return encoded;
}

// The first value says whether the password matched. The second holds a replacement hash when the
// stored one is out of date and could be renewed, and is empty otherwise.
std::pair<bool, std::optional<std::string>> PasswordService::verify_and_update(const std::string& password,
                                                                               const std::string& password_hash) const {
    const std::pair<bool, std::optional<std::string>> no_match{false, std::nullopt};
    std::optional<StoredHash> stored;
    // An exception while reading or verifying, such as a failed allocation, counts as no match.
    try {
        if (password.empty() || password_hash.empty()) return no_match;
        stored = read_stored_hash(password_hash);
        if (!stored) return no_match;
        // libargon2 takes the costs and salt from the encoded text, but the type has to be passed
        // in and must agree with it.
        if (argon2_verify(password_hash.c_str(), password.data(), password.size(), stored->type) != ARGON2_OK) {
            return no_match;
        }
    } catch (...) {
        return no_match;
    }
    // A single difference is enough to rehash. With the default parameters, a stored "t=2" against
    // 3 passes gives a new hash, and so does a salt of another length.
    const bool current =
        stored->type == Argon2_id && stored->version == ARGON2_VERSION_13 && stored->parameters == parameters_;
    if (current) return {true, std::nullopt};
    try {
        return {true, hash_unchecked(password)};
    } catch (...) {
        // The password did match; without a new hash the stored one simply stays in use.
        return {true, std::nullopt};
    }
}

}  // namespace quorvel::backend
