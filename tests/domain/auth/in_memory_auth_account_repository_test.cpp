/*
 * Checks the rules the in-memory account store keeps: ids, addresses and employee links are
 * unique, updates need a stored account, and a login is merged into the stored account instead of
 * replacing it. Accounts are values, so a test changes a copy and must hand it back through update
 * or record_login before the store shows it. Whole accounts are compared, so a single wrong field
 * fails a check.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "domain/auth/in_memory_auth_account_repository.hpp"
#include "tests/support/fixed_clock.hpp"

using namespace quorvel;
using namespace quorvel::domain;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

namespace {

struct InMemoryAuthAccountRepositoryTest : ::testing::Test {
    quorvel::testing::FixedClock clock;
    InMemoryAuthAccountRepository repository;
    Uuid company_id = Uuid::random_v4();

    // The default argument is evaluated on each call, so accounts made without a user id get
    // different links and clash only where a test wants it.
    AuthAccount staff(const std::string& email, std::optional<Uuid> user_id = Uuid::random_v4()) {
        auto fields = AuthAccount::create(email, "Staff Member", "$hash", AuthAccountRole::OPERATOR, Uuid::random_v4(),
                                          company_id, false, clock)
                          .fields();
        // create demands a link for an operator, so it gets a random one that is replaced here,
        // possibly by none.
        fields.platform_user_id = user_id;
        return AuthAccount(fields);
    }
};

TEST_F(InMemoryAuthAccountRepositoryTest, KeepsAddressesAndEmployeeLinksUnique) {
    auto first = staff("first@example.com");
    repository.add(first);
    const char* exists = "Authentication account already exists.";
    EXPECT_THAT([&] { repository.add(first); }, ThrowsMessage<ValueError>(StrEq(exists)));
    // A new id and a new link, so only the address clashes; the next check reverses this and
    // shares only the link.
    EXPECT_THAT([&] { repository.add(staff("first@example.com")); }, ThrowsMessage<ValueError>(StrEq(exists)));
    EXPECT_THAT([&] { repository.add(staff("other@example.com", first.platform_user_id())); },
                ThrowsMessage<ValueError>(StrEq(exists)));
    // Accounts without an employee link do not clash with each other.
    repository.add(staff("root1@example.com", std::nullopt));
    repository.add(staff("root2@example.com", std::nullopt));
    // The first account and the two without links; the three refused ones left nothing behind.
    EXPECT_EQ(repository.count(), 3u);
}

TEST_F(InMemoryAuthAccountRepositoryTest, UpdateReplacesOnlyAStoredAccountWithFreeKeys) {
    auto first = staff("first@example.com");
    auto second = staff("second@example.com");
    repository.add(first);
    EXPECT_THAT([&] { repository.update(second); },
                ThrowsMessage<ValueError>(StrEq("Authentication account was not found.")));
    repository.add(second);

    // Keeps the second account's id but takes the first one's address, so the account is found and
    // the refusal comes from the taken key.
    auto taken = second.update_platform_identity(company_id, "first@example.com", "Staff Member",
                                                 AuthAccountRole::OPERATOR, AuthAccountStatus::ACTIVE, clock);
    EXPECT_THAT([&] { repository.update(taken); },
                ThrowsMessage<ValueError>(StrEq("Authentication account already exists.")));
    EXPECT_EQ(repository.get_by_id(second.account_id()), second);

    auto logged_in = second.register_login(clock);
    repository.update(logged_in);
    EXPECT_EQ(repository.get_by_id(second.account_id()), logged_in);
}

TEST_F(InMemoryAuthAccountRepositoryTest, LooksUpByNormalisedAddressAndByEmployee) {
    auto first = staff("first@example.com");
    repository.add(first);
    EXPECT_EQ(repository.get_by_email("  FIRST@Example.com "), first);
    // A blank address finds no account and does not throw.
    EXPECT_FALSE(repository.get_by_email("   "));
    EXPECT_FALSE(repository.get_by_email("nobody@example.com"));
    EXPECT_EQ(repository.get_by_platform_user_id(*first.platform_user_id()), first);
    EXPECT_FALSE(repository.get_by_platform_user_id(Uuid::random_v4()));
    EXPECT_FALSE(repository.get_by_id(Uuid::random_v4()));
}

// A login writes only what it changed, so an administrator's change saved while the password was
// being checked survives it.
TEST_F(InMemoryAuthAccountRepositoryTest, RecordLoginWritesOnlyTheLoginTimeAndThePasswordHash) {
    auto account = staff("staff@example.com");
    repository.add(account);
    auto suspended = account.update_platform_identity(company_id, "staff@example.com", "Staff Member",
                                                      AuthAccountRole::SUPERVISOR, AuthAccountStatus::SUSPENDED, clock);
    repository.update(suspended);

    clock.tick();
    // Built from the account as it was before the suspension, so it still says operator and
    // active. Those stale values must not reach the store.
    auto logged_in = account.change_password_hash("$rehashed", clock).register_login(clock);
    repository.record_login(logged_in);
    // Starts from the suspended supervisor and changes only the hash and the two times, which is
    // all record_login may write.
    auto expected = suspended.fields();
    expected.password_hash = "$rehashed";
    expected.updated_at = clock.now();
    expected.last_login_at = clock.now();
    EXPECT_EQ(repository.get_by_id(account.account_id()), AuthAccount(expected));

    EXPECT_THAT([&] { repository.record_login(staff("nobody@example.com")); },
                ThrowsMessage<ValueError>(StrEq("Authentication account was not found.")));
}

}  // namespace
