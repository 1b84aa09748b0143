/*
 * Checks the platform user record and the in-memory store that keeps such records. Operations on a
 * user return a new record and leave the receiver as it was, so the tests chain results and
 * compare old with new. A fixed clock, moved by tick, makes the timestamps predictable. The
 * repository test adds its users first, then tries conflicts, updates, lookups and listings on
 * that same state, so its steps depend on their order.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "common/errors.hpp"
#include "domain/platform_users/in_memory_platform_user_repository.hpp"
#include "domain/platform_users/platform_user.hpp"
#include "tests/support/fixed_clock.hpp"

using namespace quorvel;
using namespace quorvel::domain;
using ::testing::ElementsAre;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

namespace {

// GoogleTest builds a fresh fixture for each test, so neither the clock nor the random company
// carries over.
struct PlatformUserTest : ::testing::Test {
    quorvel::testing::FixedClock clock;
    Uuid company_id = Uuid::random_v4();

    // Each call creates a user with a new id, even for the same address; the repository test uses
    // that to get a user the store does not know.
    PlatformUser employee(const std::string& email = "emp@example.com") {
        return PlatformUser::create(company_id, "Eva Employee", email, PlatformUserRole::SUPERVISOR, clock);
    }
};

TEST_F(PlatformUserTest, CreateNormalisesAndStartsActive) {
    auto user = PlatformUser::create(company_id, "  Eva  ", " EVA@Example.org ", PlatformUserRole::OPERATOR, clock);
    EXPECT_EQ(user.name(), "Eva");
    EXPECT_EQ(user.email(), "eva@example.org");
    EXPECT_EQ(user.role(), PlatformUserRole::OPERATOR);
    EXPECT_EQ(user.status(), PlatformUserStatus::ACTIVE);
    EXPECT_EQ(user.company_id(), company_id);
    EXPECT_EQ(user.created_at(), clock.now());
    EXPECT_EQ(user.updated_at(), user.created_at());
    EXPECT_FALSE(user.last_login_at());
    EXPECT_EQ(user.user_id().version(), 4);
}

TEST_F(PlatformUserTest, CreateAndUpdateCheckTheNameBeforeTheAddress) {
    const std::string name120(120, 'u');
    // The first two rows also carry an empty address, which would be refused as well, so getting
    // the name message proves that the name is checked first. Length counts after trimming: " u "
    // has one character.
    struct Case {
        std::string name, email;
        const char* message;
    } cases[] = {
        {" u ", "", "User name must contain at least 2 characters."},
        {name120 + "u", "", "User name cannot exceed 120 characters."},
        {"Eva", "  ", "User email cannot be empty."},
        {"Eva", "eva.example@org", "User email must be valid."},
    };
    auto stored = employee();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_THAT([&] { PlatformUser::create(company_id, c.name, c.email, PlatformUserRole::OPERATOR, clock); },
                    ThrowsMessage<ValueError>(StrEq(c.message)));
        EXPECT_THAT(
            [&] {
                // update applies the same checks in the same order. It does not alter stored, so
                // one record can serve all the rows.
                stored.update(company_id, c.name, c.email, PlatformUserRole::OPERATOR, PlatformUserStatus::ACTIVE,
                              clock);
            },
            ThrowsMessage<ValueError>(StrEq(c.message)));
    }
    // Exactly 120 characters are accepted; the row above fails with 121.
    EXPECT_EQ(PlatformUser::create(company_id, name120, "a@b.c", PlatformUserRole::OPERATOR, clock).name(), name120);
}

TEST_F(PlatformUserTest, UpdateMovesFreelyBetweenStatusesAndKeepsIdentity) {
    auto user = employee();
    const Uuid other_company = Uuid::random_v4();
    // Moves the clock on, so that the update time can be told from the creation time.
    const Instant archived_at = clock.tick();
    auto archived = user.update(other_company, "Eva E.", "eva.e@example.com", PlatformUserRole::OPERATOR,
                                PlatformUserStatus::ARCHIVED, clock);
    EXPECT_EQ(archived.status(), PlatformUserStatus::ARCHIVED);
    EXPECT_EQ(archived.company_id(), other_company);
    EXPECT_EQ(archived.updated_at(), archived_at);
    EXPECT_FALSE(archived.last_login_at());

    // Archiving is not final: an ordinary update brings the user back to ACTIVE.
    auto active = archived.update(other_company, "Eva E.", "eva.e@example.com", PlatformUserRole::OPERATOR,
                                  PlatformUserStatus::ACTIVE, clock);
    EXPECT_EQ(active.status(), PlatformUserStatus::ACTIVE);
    EXPECT_EQ(active.user_id(), user.user_id());
    EXPECT_EQ(active.created_at(), user.created_at());
    EXPECT_EQ(user.status(), PlatformUserStatus::ACTIVE);  // the receiver is untouched
}

TEST_F(PlatformUserTest, ArchiveTwiceOnlyRenewsTheUpdateTime) {
    auto logged_in = employee().register_login(clock);
    EXPECT_EQ(logged_in.last_login_at(), clock.now());
    EXPECT_EQ(logged_in.updated_at(), clock.now());
    auto archived = logged_in.archive(clock);
    const Instant later = clock.tick();
    auto again = archived.archive(clock);
    EXPECT_EQ(again.status(), PlatformUserStatus::ARCHIVED);
    EXPECT_EQ(again.updated_at(), later);
    EXPECT_EQ(again.last_login_at(), logged_in.last_login_at());
    // Puts the old update time back and compares whole records, which shows that nothing else
    // changed.
    auto fields = again.fields();
    fields.updated_at = archived.updated_at();
    EXPECT_EQ(PlatformUser(fields), archived);
}

TEST_F(PlatformUserTest, InMemoryRepositoryMirrorsTheDatabaseRules) {
    InMemoryPlatformUserRepository repository;
    auto first = employee("first@example.com");
    auto second = employee("second@example.com");
    const Instant later = clock.tick();
    auto elsewhere =
        PlatformUser::create(Uuid::random_v4(), "Other Co", "x@other.example", PlatformUserRole::OPERATOR, clock);
    repository.add(first);
    repository.add(second);
    repository.add(elsewhere);

    const char* add_conflict = "Platform user already exists or company does not exist.";
    EXPECT_THAT([&] { repository.add(first); }, ThrowsMessage<ValueError>(StrEq(add_conflict)));
    EXPECT_THAT([&] { repository.add(employee("FIRST@example.com")); }, ThrowsMessage<ValueError>(StrEq(add_conflict)));
    EXPECT_THAT([&] { repository.update(employee()); },
                ThrowsMessage<ValueError>(StrEq("Platform user was not found.")));
    // Keeps the id of second but takes the address of first, so the store finds the record and
    // then refuses the address.
    auto taken = second.update(company_id, "Eva Employee", "first@example.com", PlatformUserRole::SUPERVISOR,
                               PlatformUserStatus::ACTIVE, clock);
    EXPECT_THAT([&] { repository.update(taken); },
                ThrowsMessage<ValueError>(StrEq("Platform user email already exists or company does not exist.")));

    // The stored creation time survives an update, as in the database.
    auto moved = PlatformUser([&] {
        auto fields = second.archive(clock).fields();
        // Gives the record a creation time one tick too late; the store must keep its own, while
        // the new status goes through.
        fields.created_at = later;
        return fields;
    }());
    repository.update(moved);
    EXPECT_EQ(repository.get_by_id(second.user_id())->created_at(), second.created_at());
    EXPECT_EQ(repository.get_by_id(second.user_id())->status(), PlatformUserStatus::ARCHIVED);

    EXPECT_EQ(repository.get_by_email(" First@Example.com ")->user_id(), first.user_id());
    // A blank address finds nothing and does not throw; other text is matched after trimming and
    // without regard to case.
    EXPECT_FALSE(repository.get_by_email(" "));
    auto ids = [](const std::vector<PlatformUser>& users) {
        std::vector<Uuid> out;
        for (const auto& u : users) out.push_back(u.user_id());
        return out;
    };
    // elsewhere was created one tick later and is listed first; the other two share a creation
    // time.
    EXPECT_THAT(ids(repository.list_all()), ElementsAre(elsewhere.user_id(), first.user_id(), second.user_id()));
    EXPECT_THAT(ids(repository.list_all(company_id)), ElementsAre(first.user_id(), second.user_id()));
    EXPECT_EQ(repository.count(company_id), 2u);
    EXPECT_EQ(repository.count(), 3u);
    EXPECT_EQ(repository.count(Uuid::random_v4()), 0u);
}

}  // namespace
