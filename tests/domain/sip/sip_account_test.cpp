/*
 * Checks the SIP account record and its in-memory store. An account is created from trimmed and
 * validated fields, and later operations return a new record and leave the old one alone. Two
 * settings run side by side: the status, and the wish to be registered, which status changes do
 * not touch. The store keeps names and usernames unique within a provider; its test builds up
 * state step by step, so the counts at the end depend on the earlier additions.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>

#include "common/errors.hpp"
#include "domain/sip/in_memory_sip_account_repository.hpp"
#include "domain/sip/sip_account.hpp"
#include "tests/support/fixed_clock.hpp"

using namespace quorvel;
using namespace quorvel::domain;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

namespace {

// Opaque sample text: no test here decrypts it, and the printing test searches the output for it.
const std::string kCiphertext = "gAAAAABmCIPHERTEXTonlyForTests==";

struct SipAccountTest : ::testing::Test {
    quorvel::testing::FixedClock clock;
    Uuid company_id = Uuid::random_v4();
    Uuid provider_id = Uuid::random_v4();

    // Fills in a valid account so that a test names only what it cares about; the three optional
    // fields stay unset. Each call yields a separate account with its own id, even for equal
    // arguments.
    SipAccount account(const std::string& name = "Front Desk", const std::string& username = "1001") {
        return SipAccount::create(company_id, provider_id, name, username, kCiphertext, std::nullopt, std::nullopt,
                                  std::nullopt, true, clock);
    }
};

TEST_F(SipAccountTest, CreateNormalisesAndStartsActiveAndDisconnected) {
    // Runs of spaces inside the name shrink to one. A blank auth_username counts as unset, and
    // effective_auth_username then falls back to the username.
    auto a = SipAccount::create(company_id, provider_id, "  Front   Desk ", "  1001 ", "  " + kCiphertext + " ", "  ",
                                " Alice ", " +421 900 123 456 ", true, clock);
    EXPECT_EQ(a.name(), "Front Desk");
    EXPECT_EQ(a.username(), "1001");
    EXPECT_EQ(a.auth_username(), std::nullopt);
    EXPECT_EQ(a.effective_auth_username(), "1001");
    EXPECT_EQ(a.encrypted_secret(), kCiphertext);
    EXPECT_EQ(a.from_user(), "Alice");
    EXPECT_EQ(a.outbound_caller_id(), "+421 900 123 456");
    EXPECT_TRUE(a.registration_enabled());
    EXPECT_EQ(a.status(), SipAccountStatus::ACTIVE);
    EXPECT_TRUE(a.is_available());
    EXPECT_TRUE(a.has_secret());
    EXPECT_EQ(a.desired_registration_state(), SipRegistrationIntent::DISCONNECTED);
    EXPECT_FALSE(a.wants_registration());
    EXPECT_EQ(a.created_at(), clock.now());
    EXPECT_EQ(a.updated_at(), a.created_at());

    // An auth_username of its own takes precedence, trimmed but with its capitals kept.
    auto with_auth = SipAccount::create(company_id, provider_id, "Desk", "1001", kCiphertext, " Auth-User ");
    EXPECT_EQ(with_auth.effective_auth_username(), "Auth-User");
}

TEST_F(SipAccountTest, RefusesBadValuesInTheDocumentedOrder) {
    using Opt = std::optional<std::string>;
    const std::string s255(255, 'u');
    // Many rows break later rules too, which fixes the order of the checks: name, username,
    // auth_username, secret, from_user, outbound_caller_id. The username rows, for instance, have
    // an empty secret, yet the username is what gets reported. Within the username, whitespace is
    // checked before control characters, so a tab is reported as whitespace.
    struct Case {
        std::string name, username;
        Opt auth_username;
        std::string encrypted_secret;
        // Rows with line breaks in these values matter because SIP separates its header lines with
        // them.
        Opt from_user, outbound_caller_id;
        const char* message;
    } cases[] = {
        {" x ", "", "\n", "", "\n", "\n", "SIP account name must contain at least 2 characters."},
        {std::string(121, 'n'), "", "", "", "", "", "SIP account name cannot exceed 120 characters."},
        {"Desk", " \t ", "", "", "", "", "SIP username cannot be empty."},
        {"Desk", s255 + "u", "", "", "", "", "SIP username cannot exceed 255 characters."},
        {"Desk", "10 01", "", "", "", "", "SIP username cannot contain whitespace."},
        {"Desk", "10\t01", "", "", "", "", "SIP username cannot contain whitespace."},
        {"Desk", "1001\x01", "", "", "", "", "SIP username cannot contain control characters."},
        {"Desk", "1001", s255 + "a", "", "", "", "auth_username cannot exceed 255 characters."},
        {"Desk", "1001", "auth\r\nVia: x", "", "", "", "auth_username cannot contain control characters."},
        {"Desk", "1001", "auth", "  ", "", "", "Encrypted SIP secret cannot be empty."},
        {"Desk", "1001", "auth", std::string(8193, 'c'), "", "", "Encrypted SIP secret cannot exceed 8192 characters."},
        {"Desk", "1001", "auth", kCiphertext, s255 + "f", "", "from_user cannot exceed 255 characters."},
        {"Desk", "1001", "auth", kCiphertext, "alice\r\nContact: <sip:x>", "",
         "from_user cannot contain control characters."},
        {"Desk", "1001", "auth", kCiphertext, "alice", s255 + "o", "outbound_caller_id cannot exceed 255 characters."},
        {"Desk", "1001", "auth", kCiphertext, "alice", "+421\n900",
         "outbound_caller_id cannot contain control characters."},
        {"Desk", "1001", "auth", kCiphertext, "alice", "+421\x7f",
         "outbound_caller_id cannot contain control characters."},
    };
    auto stored = account();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_THAT(
            [&] {
                SipAccount::create(company_id, provider_id, c.name, c.username, c.encrypted_secret, c.auth_username,
                                   c.from_user, c.outbound_caller_id, true, clock);
            },
            ThrowsMessage<ValueError>(StrEq(c.message)));
        EXPECT_THAT(
            [&] {
                // update takes auth_username before the encrypted secret, while create above takes
                // the secret first; mind this when adding a call.
                stored.update(c.name, c.username, c.auth_username, c.encrypted_secret, c.from_user,
                              c.outbound_caller_id, true, SipAccountStatus::ACTIVE, clock);
            },
            ThrowsMessage<ValueError>(StrEq(c.message)));
    }
    // The longest accepted values: 120 for the name, 8192 for the secret and 255 for the others.
    // The rows above fail with one character more.
    auto at_limits = SipAccount::create(company_id, provider_id, std::string(120, 'n'), s255, std::string(8192, 'c'),
                                        s255, s255, s255, false, clock);
    EXPECT_EQ(at_limits.username(), s255);
    EXPECT_FALSE(at_limits.registration_enabled());
}

TEST_F(SipAccountTest, StatusAndIntentAreIndependent) {
    auto connected = account().request_registration(clock);
    EXPECT_TRUE(connected.wants_registration());
    // Without this tick the suspended record would carry the same time as connected, and the check
    // on updated_at would prove nothing.
    const Instant later = clock.tick();
    auto suspended = connected.suspend(clock);
    EXPECT_EQ(suspended.status(), SipAccountStatus::SUSPENDED);
    EXPECT_FALSE(suspended.is_available());
    EXPECT_TRUE(suspended.wants_registration());
    EXPECT_EQ(suspended.updated_at(), later);
    EXPECT_TRUE(suspended.archive(clock).wants_registration());
    EXPECT_TRUE(suspended.activate(clock).wants_registration());

    // update has no argument for the wish to register, so it carries the old value over, even into
    // an ARCHIVED account with registration disabled.
    auto updated = connected.update("Back Office", "1002", "auth", "new-ciphertext", std::nullopt, std::nullopt, false,
                                    SipAccountStatus::ARCHIVED, clock);
    EXPECT_TRUE(updated.wants_registration());
    EXPECT_EQ(updated.status(), SipAccountStatus::ARCHIVED);
    EXPECT_EQ(updated.account_id(), connected.account_id());
    EXPECT_EQ(updated.created_at(), connected.created_at());
    EXPECT_EQ(updated.encrypted_secret(), "new-ciphertext");
    EXPECT_FALSE(updated.registration_enabled());

    // The reverse case: withdrawing the wish leaves the status at SUSPENDED.
    auto disconnected = suspended.request_disconnection(clock);
    EXPECT_FALSE(disconnected.wants_registration());
    EXPECT_EQ(disconnected.status(), SipAccountStatus::SUSPENDED);
}

TEST_F(SipAccountTest, RepeatedRequestsAndSecretReplacementChangeOnlyWhatTheySay) {
    auto connected = account().request_registration(clock);
    const Instant later = clock.tick();
    // Asking again is not an error. It renews the update time and nothing else, shown by putting
    // the old time back and comparing whole records.
    auto again = connected.request_registration(clock);
    auto fields = again.fields();
    EXPECT_EQ(fields.updated_at, later);
    fields.updated_at = connected.updated_at();
    EXPECT_EQ(SipAccount(fields), connected);

    auto replaced = connected.replace_encrypted_secret("  other-ciphertext ", clock);
    fields = replaced.fields();
    EXPECT_EQ(fields.encrypted_secret, "other-ciphertext");
    EXPECT_EQ(fields.updated_at, later);
    // Two fields are restored this time, the secret and the update time; a difference elsewhere
    // would fail the comparison.
    fields.encrypted_secret = connected.encrypted_secret();
    fields.updated_at = connected.updated_at();
    EXPECT_EQ(SipAccount(fields), connected);
    EXPECT_THAT([&] { connected.replace_encrypted_secret(" ", clock); },
                ThrowsMessage<ValueError>(StrEq("Encrypted SIP secret cannot be empty.")));
}

TEST_F(SipAccountTest, PrintedFormShowsOnlyWhetherASecretIsSet) {
    std::ostringstream printed;
    printed << account();
    EXPECT_THAT(printed.str(), HasSubstr("has_secret=true"));
    EXPECT_THAT(printed.str(), HasSubstr("username='1001'"));
    // Printed accounts can end up in logs, so the encrypted text must not appear, only the flag.
    EXPECT_THAT(printed.str(), Not(HasSubstr(kCiphertext)));
}

TEST_F(SipAccountTest, InMemoryRepositoryKeepsNamesAndUsernamesUniquePerProvider) {
    InMemorySipAccountRepository repository;
    auto desk = account("Front Desk", "1001");
    repository.add(desk);
    const char* add_conflict = "SIP account already exists or references invalid data.";
    // Each attempt clashes on one thing only: this one on the name, which differs just in ASCII
    // case, the next on the username.
    EXPECT_THAT([&] { repository.add(account("FRONT desk", "1002")); }, ThrowsMessage<ValueError>(StrEq(add_conflict)));
    EXPECT_THAT([&] { repository.add(account("Other", "1001")); }, ThrowsMessage<ValueError>(StrEq(add_conflict)));
    // Only ASCII letters compare without case; user names compare exactly.
    repository.add(account("Касса", "AbC"));
    repository.add(account("КАССА", "abc"));
    // Another provider of the same company may reuse both.
    const Uuid other_provider = Uuid::random_v4();
    clock.tick();
    auto elsewhere = SipAccount::create(company_id, other_provider, "Front Desk", "1001", kCiphertext);
    repository.add(elsewhere);

    EXPECT_EQ(repository.get_by_name(company_id, provider_id, "  front DESK "), desk);
    // Lookup trims the ends and ignores ASCII case but keeps inner spaces, so two spaces miss
    // "Front Desk", although create would have shrunk them to one.
    EXPECT_FALSE(repository.get_by_name(company_id, provider_id, "front  desk"));
    // Blank search text is an error here, not an empty result.
    EXPECT_THAT([&] { repository.get_by_name(company_id, provider_id, " "); },
                ThrowsMessage<ValueError>(StrEq("name cannot be empty.")));
    EXPECT_EQ(repository.get_by_username(company_id, provider_id, " 1001 "), desk);
    // "AbC" belongs to another account, "Касса", so a lookup that ignored case could return the
    // wrong one.
    EXPECT_EQ(repository.get_by_username(company_id, provider_id, "abc")->name(), "КАССА");
    EXPECT_THAT([&] { repository.get_by_username(company_id, provider_id, ""); },
                ThrowsMessage<ValueError>(StrEq("username cannot be empty.")));

    // Keeps its own name but takes the username of "Касса" at the same provider.
    auto clash = desk.update("Front Desk", "AbC", std::nullopt, kCiphertext, std::nullopt, std::nullopt, true,
                             SipAccountStatus::ACTIVE, clock);
    EXPECT_THAT([&] { repository.update(clash); },
                ThrowsMessage<ValueError>(StrEq("SIP account name or username already exists for the provider.")));
    EXPECT_THAT([&] { repository.update(account("Never Stored", "9999")); },
                ThrowsMessage<ValueError>(StrEq("SIP account was not found.")));
    // The record still has its own name and username, so the uniqueness check must not count the
    // account being updated as a clash.
    repository.update(desk.request_registration(clock));
    EXPECT_TRUE(repository.get_by_id(desk.account_id())->wants_registration());

    // Four accounts were stored, three at provider_id and one at other_provider; refused additions
    // leave nothing behind.
    EXPECT_EQ(repository.count(), 4u);
    EXPECT_EQ(repository.count(company_id, provider_id), 3u);
    EXPECT_EQ(repository.count(std::nullopt, other_provider), 1u);
    auto listed = repository.list_all(company_id);
    ASSERT_EQ(listed.size(), 4u);
    EXPECT_EQ(listed.front(), elsewhere);
    // Filters combine: the provider has three accounts, but none of them belongs to this random
    // company.
    EXPECT_TRUE(repository.list_all(Uuid::random_v4(), provider_id).empty());
}

}  // namespace
