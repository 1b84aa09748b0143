/*
 * Checks the password policy, Argon2id hashing and verification against the real libargon2, mostly
 * at minimal cost. The policy table pins which rule is reported first and how Unicode text is
 * counted and classified. The hashing tests follow a stored hash through `verify_and_update`,
 * whose pair holds the match and, when the stored parameters are outdated, a replacement hash.
 * Unreadable stored hashes must give a plain false instead of an exception.
 */
#include <gtest/gtest.h>

#include <argon2.h>

#include <string>

#include "backend/security/password_service.hpp"
#include "backend/security/security_errors.hpp"
#include "common/text.hpp"
#include "tests/support/error_message.hpp"

using namespace quorvel;
using namespace quorvel::backend;
using quorvel::testing::error_message;

namespace {

// The cheapest parameters libargon2 accepts: the tests check behaviour, the benchmark checks cost.
constexpr Argon2Parameters kCheap{1, 8, 1, 16, 32};

// Repeats a whole string, which the fill constructor of std::string cannot do as it takes a single
// character.
std::string repeat(const std::string& piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// A hash made directly with libargon2, for stored hashes of other types and sizes.
std::string raw_hash(const std::string& password, argon2_type type, std::uint32_t t, std::uint32_t m, std::uint32_t p,
                     std::size_t salt_length, std::size_t hash_length) {
    // A fixed salt is enough here because the callers only care about its length, which ends up in
    // the encoded hash.
    const std::string salt(salt_length, 's');
    // argon2_encodedlen counts the terminating NUL, so the buffer is large enough for the C string
    // the library writes.
    std::string encoded(argon2_encodedlen(t, m, p, salt_length, hash_length, type), '\0');
    EXPECT_EQ(argon2_hash(t, m, p, password.data(), password.size(), salt.data(), salt.size(), nullptr, hash_length,
                          encoded.data(), encoded.size(), type, ARGON2_VERSION_13),
              ARGON2_OK);
    // Cuts the string at that NUL; otherwise the trailing zero bytes would become part of the
    // stored hash and make it unreadable.
    encoded.resize(encoded.find('\0'));
    return encoded;
}

}  // namespace

TEST(PasswordPolicy, ReportsTheFirstFailingRule) {
    // Both length limits are tested on each side: 4 + 252 = 256 characters pass and 4 + 253 = 257
    // fail. The Chinese rows hold 12 code points, and their ideographs count towards the length
    // but are neither uppercase nor lowercase, so each row reports the case that its Latin letter
    // does not supply.
    struct Case {
        std::string password;
        std::string error;
    } cases[] = {
        {"Abcdefgh1!xy", "<no error>"},
        {"Abcdefg1!xy", "Password must contain at least 12 characters."},
        {"Aa1!" + repeat("x", 252), "<no error>"},
        {"Aa1!" + repeat("x", 253), "Password cannot exceed 256 characters."},
        {repeat("a", 257), "Password cannot exceed 256 characters."},  // length before the classes
        {"abcdefghijkl", "Password must contain an uppercase letter."},
        {"ABCDEFGHIJ1!", "Password must contain a lowercase letter."},
        {"Abcdefghijk!", "Password must contain a number."},
        {"Abcdefghijk1", "Password must contain a special character."},
        // Lengths are code points: 12 Cyrillic-bearing characters pass though they are 22 bytes,
        // and 11 of them fail though they are 20 bytes.
        {"Пароль!Секр1", "<no error>"},
        {"Пароль!Сек1", "Password must contain at least 12 characters."},
        {"пароль!секрет1", "Password must contain an uppercase letter."},
        {"Abcdefgh 1xy", "<no error>"},                                       // a space is special
        {"  Abcdefgh1xy", "<no error>"},                                      // spaces are kept and counted
        {"Abcdefgh!\u0663xy", "<no error>"},                                  // Arabic-Indic three
        {"Abcdefgh!\u00b2xy", "<no error>"},                                  // superscript two
        {"Abcdefgh!\u00bdxy", "Password must contain a number."},             // one half: no digit
        {"Abcdefgh1\u00bdxy", "Password must contain a special character."},  // ...and not special
        {"Abcdefgh1\u216bxy", "Password must contain a special character."},  // Roman twelve
        {"\u4e2d\u6587\u5bc6\u7801\u4e2d\u6587\u5bc6\u7801\u4e2d1!A", "Password must contain a lowercase letter."},
        {"\u4e2d\u6587\u5bc6\u7801\u4e2d\u6587\u5bc6\u7801\u4e2d1!a", "Password must contain an uppercase letter."},
        {"\u4e2d\u6587\u5bc6\u7801\u4e2d\u6587\u5bc6\u7801aA1!", "<no error>"},
    };
    const PasswordService service(kCheap);
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE("case " + std::to_string(index++));  // the position, never the password itself
        // `error_message` yields "<no error>" when nothing is thrown, which lets accepted and
        // refused passwords share one table.
        EXPECT_EQ(error_message<PasswordValidationError>([&] { service.validate_password(c.password); }), c.error);
    }
}

TEST(PasswordHashing, HashesInTheEncodedFormAndVerifies) {
    const PasswordService service(kCheap);
    const std::string password = " Abcdefgh1!xy ";
    const std::string hash = service.hash_password(password);
    EXPECT_TRUE(hash.starts_with("$argon2id$v=19$m=8,t=1,p=1$"));
    const auto fields = text::split(hash, "$");
    // The leading "$" makes the first field empty, followed by type, version, costs, salt and tag:
    // six in all. This is an ASSERT because the next checks index fields 4 and 5.
    ASSERT_EQ(fields.size(), 6u);
    // Base64 carries 6 bits per character, so 128 salt bits need 22 characters and 256 tag bits
    // need 43.
    EXPECT_EQ(fields[4].size(), 22u);  // 16-byte salt, unpadded base64
    EXPECT_EQ(fields[5].size(), 43u);  // 32-byte tag

    EXPECT_NE(service.hash_password(password), hash) << "every hash has a fresh salt";
    // An empty optional means that the stored parameters are current and nothing has to be saved.
    EXPECT_EQ(service.verify_and_update(password, hash), std::make_pair(true, std::optional<std::string>()));
    // The password is hashed exactly as received: trimming it changes it.
    EXPECT_EQ(service.verify_and_update("Abcdefgh1!xy", hash), std::make_pair(false, std::optional<std::string>()));
    // Hashing applies the policy itself, so a caller cannot skip it by leaving out
    // `validate_password`.
    EXPECT_THROW(service.hash_password("weak"), PasswordValidationError);
}

TEST(PasswordHashing, VerifyNeverThrowsAndRefusesWhatItCannotRead) {
    const PasswordService service(kCheap);
    const std::string password = "Abcdefgh1!xy";
    const std::string hash = service.hash_password(password);
    std::string altered_tag = hash;
    // The last of the 43 tag characters carries only four tag bits, so the change is made further
    // in, where all six bits count. Picking 'B' when the character is already 'A' guarantees a
    // real difference.
    altered_tag[altered_tag.size() - 5] = altered_tag[altered_tag.size() - 5] == 'A' ? 'B' : 'A';
    // The `+ 5` steps over ",p=1$" and keeps the salt and tag, so only the cost field is damaged.
    // The NUL goes in at index 10, right after "$argon2id$", where code that reads the hash as a C
    // string would stop.
    const std::string cases[] = {
        "",
        "plain text",
        "$2b$12$R9h/cIPz0gi.URNNX3kh2OPST9/PgBkqquzi.Ss7KIUgO2t0jWMUW",  // bcrypt
        "$argon2x$v=19$m=8,t=1,p=1$c2FsdHNhbHRzYWx0c2FsdA$AAAA",
        hash.substr(0, hash.rfind('$')),  // tag cut off
        hash + "$extra",
        hash + "=",
        "$argon2id$v=19$m=8,t=1$" + hash.substr(hash.find(",p=1$") + 5),  // a cost missing
        "$argon2id$v=19$m=x,t=1,p=1$" + hash.substr(hash.find(",p=1$") + 5),
        std::string(hash).insert(10, 1, '\0'),
        altered_tag,
    };
    int index = 0;
    for (const auto& stored : cases) {
        SCOPED_TRACE("case " + std::to_string(index++));
        EXPECT_EQ(service.verify_and_update(password, stored), std::make_pair(false, std::optional<std::string>()));
    }
    // An empty password breaks the policy, yet verification reports a mismatch instead of
    // throwing: the policy guards new passwords, not login attempts.
    EXPECT_EQ(service.verify_and_update("", hash), std::make_pair(false, std::optional<std::string>()));
    EXPECT_EQ(service.verify_and_update("Abcdefgh1!xz", hash), std::make_pair(false, std::optional<std::string>()));
}

TEST(PasswordHashing, AMatchWithOtherParametersGivesANewHash) {
    const std::string password = "Abcdefgh1!xy";
    const PasswordService service(kCheap);
    // Each entry is a valid hash of the same password that differs from kCheap in the setting
    // named beside it. The lanes entry also raises memory to 16, because Argon2 needs at least 8
    // KiB per lane.
    const std::string outdated[] = {
        PasswordService(Argon2Parameters{2, 8, 1, 16, 32}).hash_password(password),   // passes
        PasswordService(Argon2Parameters{1, 16, 1, 16, 32}).hash_password(password),  // memory
        PasswordService(Argon2Parameters{1, 16, 2, 16, 32}).hash_password(password),  // lanes
        raw_hash(password, Argon2_id, 1, 8, 1, 8, 32),                                // salt length
        raw_hash(password, Argon2_id, 1, 8, 1, 16, 16),                               // tag length
        raw_hash(password, Argon2_i, 1, 8, 1, 16, 32),                                // type
    };
    int index = 0;
    for (const auto& stored : outdated) {
        SCOPED_TRACE("case " + std::to_string(index++));
        const auto [matches, new_hash] = service.verify_and_update(password, stored);
        EXPECT_TRUE(matches);
        // Stops the test before the optional is dereferenced below.
        ASSERT_TRUE(new_hash.has_value());
        EXPECT_TRUE(new_hash->starts_with("$argon2id$v=19$m=8,t=1,p=1$"));
        // The replacement verifies without asking for another one, so a caller that stores it
        // upgrades the record once and not at every login.
        EXPECT_EQ(service.verify_and_update(password, *new_hash), std::make_pair(true, std::optional<std::string>()));
        // A wrong password never earns a new hash.
        EXPECT_EQ(service.verify_and_update("Abcdefgh1!xz", stored),
                  std::make_pair(false, std::optional<std::string>()));
    }
}

TEST(PasswordHashing, DefaultParametersAreTheRecommendedSet) {
    // The one test here that pays the full default cost, 64 MiB and three passes.
    const PasswordService service;
    const std::string hash = service.hash_password("Abcdefgh1!xy");
    EXPECT_TRUE(hash.starts_with("$argon2id$v=19$m=65536,t=3,p=4$"));
    EXPECT_EQ(service.verify_and_update("Abcdefgh1!xy", hash), std::make_pair(true, std::optional<std::string>()));
}

TEST(PasswordHashing, RefusesParametersLibargon2Cannot) {
    // The constructor itself must throw, so a bad configuration shows up before the first hash.
    // The values fall below libargon2's minimums: one pass, 8 KiB of memory for one lane and 8
    // salt bytes.
    EXPECT_THROW(PasswordService(Argon2Parameters{0, 8, 1, 16, 32}), ValueError);
    EXPECT_THROW(PasswordService(Argon2Parameters{1, 4, 1, 16, 32}), ValueError);
    EXPECT_THROW(PasswordService(Argon2Parameters{1, 8, 1, 4, 32}), ValueError);
}
