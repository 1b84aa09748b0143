/*
 * Checks the AuthAccount value: what create accepts and normalises, which links each kind of
 * account needs, and what each later change keeps. A change returns a new account and leaves its
 * receiver as it was, so the tests hold both and compare them. Time comes from the fixture's
 * clock, moved on with tick() where two instants must differ. The refusal tables match exact
 * messages, and many rows break several rules at once, so the message also proves which check runs
 * first.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>

#include "common/errors.hpp"
#include "domain/auth/auth_account.hpp"
#include "tests/support/fixed_clock.hpp"

using namespace quorvel;
using namespace quorvel::domain;
using quorvel::testing::FixedClock;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

namespace {

// The tests treat this as plain text. The printing test searches for its "argon2" part, so a
// replacement without that word would leave that check with nothing to find.
const std::string kHash = "$argon2id$v=19$m=65536,t=3,p=4$c2FsdHNhbHQ$aGFzaGhhc2hoYXNo";

// GoogleTest builds a new fixture for each test, so the clock and both random ids are never shared
// between tests.
struct AuthAccountTest : ::testing::Test {
    FixedClock clock;
    Uuid user_id = Uuid::random_v4();
    Uuid company_id = Uuid::random_v4();

    // Carries both links, since create refuses an ordinary account without them. Each call makes a
    // separate account with its own id, so keep the result in a variable when the identity
    // matters.
    AuthAccount operator_account() {
        return AuthAccount::create("op@example.com", "Olga Operator", kHash, AuthAccountRole::OPERATOR, user_id,
                                   company_id, false, clock);
    }
    // The flag and the role must agree and both links must be empty; a mismatch in any of these
    // makes create throw.
    AuthAccount super_admin() {
        return AuthAccount::create("root@example.com", "Root", kHash, AuthAccountRole::SUPER_ADMINISTRATOR,
                                   std::nullopt, std::nullopt, true, clock);
    }
};

TEST_F(AuthAccountTest, CreateNormalisesAndStampsOneInstant) {
    // Each text is treated differently: the address is trimmed and lower-cased, the name is
    // trimmed but keeps its capitals, and the hash loses only the blanks and the newline around
    // it.
    auto account = AuthAccount::create("  Olga@Example.COM ", "  Olga  ", "  " + kHash + "\n",
                                       AuthAccountRole::COMPANY_ADMINISTRATOR, user_id, company_id, false, clock);
    EXPECT_EQ(account.email(), "olga@example.com");
    EXPECT_EQ(account.display_name(), "Olga");
    EXPECT_EQ(account.password_hash(), kHash);
    EXPECT_EQ(account.status(), AuthAccountStatus::ACTIVE);
    EXPECT_EQ(account.platform_user_id(), user_id);
    EXPECT_EQ(account.company_id(), company_id);
    EXPECT_FALSE(account.is_super_admin());
    // The clock is not ticked between the call and these checks, so the creation time, the update
    // time and the clock must be exactly equal.
    EXPECT_EQ(account.created_at(), clock.now());
    EXPECT_EQ(account.updated_at(), account.created_at());
    EXPECT_FALSE(account.last_login_at());
    EXPECT_EQ(account.account_id().version(), 4);
    // A second account made from the same fixture must still get a different id.
    EXPECT_NE(account.account_id(), operator_account().account_id());

    auto root = super_admin();
    EXPECT_TRUE(root.is_super_admin());
    EXPECT_FALSE(root.company_id());
    EXPECT_FALSE(root.platform_user_id());
}

TEST_F(AuthAccountTest, CreateRefusesInTheDocumentedOrder) {
    const std::optional<Uuid> none;
    // The longest name accepted. One more letter makes 121 characters, which the table expects to
    // be refused, while these 120 pass at the end of the test.
    const std::string name120(120, 'n');
    // Rows are filled by position. The two optional ids have the same type, so swapping them would
    // still compile and would silently test another rule.
    struct Case {
        std::string email, display_name, password_hash;
        AuthAccountRole role;
        std::optional<Uuid> platform_user_id, company_id;
        bool is_super_admin;
        const char* message;
    } cases[] = {
        // The e-mail is judged before the name, the name before the hash, all three before the links.
        {" ", "x", " ", AuthAccountRole::OPERATOR, none, none, false, "Account email cannot be empty."},
        {"a@b.example", "x", " ", AuthAccountRole::OPERATOR, none, none, false,
         "Display name must contain at least 2 characters."},
        {"a@b.example", " x ", kHash, AuthAccountRole::OPERATOR, user_id, company_id, false,
         "Display name must contain at least 2 characters."},
        {"a@b.example", name120 + "n", kHash, AuthAccountRole::OPERATOR, user_id, company_id, false,
         "Display name cannot exceed 120 characters."},
        {"a.b@localhost", "Ann", kHash, AuthAccountRole::OPERATOR, user_id, company_id, false,
         "Account email must be valid."},
        {"a@b.example", "Ann", " \t ", AuthAccountRole::OPERATOR, none, none, false, "Password hash cannot be empty."},
        {"a@b.example", "Ann", kHash, AuthAccountRole::OPERATOR, none, none, true,
         "Super administrator account must use the super_administrator role."},
        {"a@b.example", "Ann", kHash, AuthAccountRole::SUPER_ADMINISTRATOR, user_id, company_id, true,
         "Super administrator account cannot belong to a company."},
        {"a@b.example", "Ann", kHash, AuthAccountRole::SUPER_ADMINISTRATOR, user_id, none, true,
         "Super administrator account cannot be linked to a platform user."},
        {"a@b.example", "Ann", kHash, AuthAccountRole::SUPER_ADMINISTRATOR, user_id, company_id, false,
         "A company account cannot use the super_administrator role."},
        {"a@b.example", "Ann", kHash, AuthAccountRole::SUPERVISOR, none, none, false,
         "A company account must be linked to a platform user."},
        {"a@b.example", "Ann", kHash, AuthAccountRole::SUPERVISOR, user_id, none, false,
         "A company account must belong to a company."},
    };
    for (const auto& c : cases) {
        // All rows share one assertion, so the trace is what tells which row failed.
        SCOPED_TRACE(c.message);
        // ThrowsMessage needs something it can call, hence the lambda. It checks the exception
        // type together with the whole text, so a ValueError from a different rule does not count.
        EXPECT_THAT(
            [&] {
                AuthAccount::create(c.email, c.display_name, c.password_hash, c.role, c.platform_user_id, c.company_id,
                                    c.is_super_admin, clock);
            },
            ThrowsMessage<ValueError>(StrEq(c.message)));
    }
    EXPECT_EQ(
        AuthAccount::create("a@b.example", name120, kHash, AuthAccountRole::OPERATOR, user_id, company_id, false, clock)
            .display_name(),
        name120);
}

TEST_F(AuthAccountTest, UpdatePlatformIdentityReplacesTheEmployeeSideOnly) {
    // Logging in first gives the account a login time; without it the later check that the time is
    // kept would have nothing to compare.
    auto logged_in = operator_account().register_login(clock);
    const Instant login = *logged_in.last_login_at();
    const Uuid new_company = Uuid::random_v4();
    // Moves time on so that the new update time cannot be mistaken for the creation or login time,
    // which must both stay at the earlier instant.
    const Instant later = clock.tick();
    auto updated = logged_in.update_platform_identity(new_company, " NEW@Example.com", " New Name ",
                                                      AuthAccountRole::SUPERVISOR, AuthAccountStatus::SUSPENDED, clock);
    EXPECT_EQ(updated.company_id(), new_company);
    EXPECT_EQ(updated.email(), "new@example.com");
    EXPECT_EQ(updated.display_name(), "New Name");
    EXPECT_EQ(updated.role(), AuthAccountRole::SUPERVISOR);
    EXPECT_EQ(updated.status(), AuthAccountStatus::SUSPENDED);
    EXPECT_EQ(updated.updated_at(), later);
    // From here on the fields that must be carried over: the id, the employee link, the hash, the
    // creation time and the last login.
    EXPECT_EQ(updated.account_id(), logged_in.account_id());
    EXPECT_EQ(updated.platform_user_id(), logged_in.platform_user_id());
    EXPECT_EQ(updated.password_hash(), kHash);
    EXPECT_EQ(updated.created_at(), logged_in.created_at());
    EXPECT_EQ(updated.last_login_at(), login);
    // The receiver is untouched.
    EXPECT_EQ(logged_in.email(), "op@example.com");
    // Archived may become active again.
    auto archived = updated.update_platform_identity(new_company, "new@example.com", "New Name",
                                                     AuthAccountRole::SUPERVISOR, AuthAccountStatus::ARCHIVED, clock);
    EXPECT_EQ(archived
                  .update_platform_identity(new_company, "new@example.com", "New Name", AuthAccountRole::SUPERVISOR,
                                            AuthAccountStatus::ACTIVE, clock)
                  .status(),
              AuthAccountStatus::ACTIVE);
}

TEST_F(AuthAccountTest, UpdatePlatformIdentityRefusals) {
    const Uuid c = company_id;
    // create would throw for an operator without a platform user, so this account is rebuilt from
    // edited fields through the constructor, which lets the missing link pass.
    auto unlinked = AuthAccount([&] {
        auto fields = operator_account().fields();
        fields.platform_user_id.reset();
        return fields;
    }());
    // The first three rows also have an empty address and name, so their messages prove that the
    // account and role checks come before the texts. The second row also passes the forbidden
    // role, which shows that the missing link is reported before it.
    struct Case {
        AuthAccount account;
        std::string email, display_name;
        AuthAccountRole role;
        const char* message;
    } cases[] = {
        // The super administrator is refused before anything else is looked at.
        {super_admin(), "", "", AuthAccountRole::SUPER_ADMINISTRATOR,
         "Super administrator account cannot be updated as a platform user account."},
        {unlinked, "", "", AuthAccountRole::SUPER_ADMINISTRATOR,
         "Authentication account is not linked to a platform user."},
        {operator_account(), "", "", AuthAccountRole::SUPER_ADMINISTRATOR,
         "A company account cannot use the super_administrator role."},
        {operator_account(), "", "", AuthAccountRole::OPERATOR, "Account email cannot be empty."},
        {operator_account(), "a@b.example", "x", AuthAccountRole::OPERATOR,
         "Display name must contain at least 2 characters."},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.message);
        EXPECT_THAT(
            [&] {
                k.account.update_platform_identity(c, k.email, k.display_name, k.role, AuthAccountStatus::ACTIVE,
                                                   clock);
            },
            ThrowsMessage<ValueError>(StrEq(k.message)));
    }
}

TEST_F(AuthAccountTest, LoginAndPasswordChangeRefreshTheUpdateTime) {
    // A suspended account is used on purpose: register_login does not refuse it and does not
    // reactivate it, it only stamps the times.
    auto suspended = operator_account().update_platform_identity(
        company_id, "op@example.com", "Olga Operator", AuthAccountRole::OPERATOR, AuthAccountStatus::SUSPENDED, clock);
    const Instant later = clock.tick();
    auto logged_in = suspended.register_login(clock);
    EXPECT_EQ(logged_in.last_login_at(), later);
    EXPECT_EQ(logged_in.updated_at(), later);
    EXPECT_EQ(logged_in.status(), AuthAccountStatus::SUSPENDED);

    // A second tick separates the login from the password change: updated_at must move to the new
    // instant while last_login_at stays at the earlier one.
    const Instant even_later = clock.tick();
    auto changed = logged_in.change_password_hash("  $argon2id$new  ", clock);
    EXPECT_EQ(changed.password_hash(), "$argon2id$new");
    EXPECT_EQ(changed.updated_at(), even_later);
    EXPECT_EQ(changed.last_login_at(), later);

    // Three blanks are empty once trimmed, so the call throws.
    EXPECT_THAT([&] { logged_in.change_password_hash("   ", clock); },
                ThrowsMessage<ValueError>(StrEq("Password hash cannot be empty.")));
    // Neither the successful change nor the refused one may alter the account they were called on.
    EXPECT_EQ(logged_in.password_hash(), kHash);
}

TEST_F(AuthAccountTest, PrintedFormNeverShowsThePasswordHash) {
    std::ostringstream printed;
    printed << operator_account();
    EXPECT_THAT(printed.str(), HasSubstr("email='op@example.com'"));
    EXPECT_THAT(printed.str(), HasSubstr("role=operator"));
    // Both the value and the field name must be missing, so printing a masked "password_hash"
    // entry would fail the test as well.
    EXPECT_THAT(printed.str(), Not(HasSubstr("argon2")));
    EXPECT_THAT(printed.str(), Not(HasSubstr("password")));
}

}  // namespace
