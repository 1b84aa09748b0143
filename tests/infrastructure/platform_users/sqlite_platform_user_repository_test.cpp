/*
 * Checks the SQLite repository for platform users against a fresh temporary database: its schema,
 * round trips, refusals, listing order and the tie to companies. The fixture stores two companies
 * first, since an employee can only be added to a stored one. Most checks go through the
 * repository, while the schema and the deletion rule are tested straight on the database file,
 * because they have to hold without the repository's help.
 */
#include <gtest/gtest.h>

#include "infrastructure/companies/sqlite_company_repository.hpp"
#include "infrastructure/platform_users/sqlite_platform_user_repository.hpp"
#include "infrastructure/sqlite/sqlite_error.hpp"
#include "tests/support/error_message.hpp"
#include "tests/support/sqlite_inspection.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tenancy_records.hpp"

using namespace quorvel;
using namespace quorvel::testing;
using namespace std::chrono_literals;
using domain::PlatformUser;
using infrastructure::SQLiteCompanyRepository;
using infrastructure::SQLitePlatformUserRepository;

namespace {

class PlatformUserRepositoryTest : public ::testing::Test {
protected:
    // The body runs after all members are built, so acme and globex are ready although they are
    // declared below the repositories.
    PlatformUserRepositoryTest() {
        companies.add(acme);
        companies.add(globex);
    }
    TempDir dir;
    std::filesystem::path db = dir / "platform.sqlite3";
    SQLiteCompanyRepository companies{db};
    SQLitePlatformUserRepository repo{db};
    domain::Company acme = make_company();
    domain::Company globex = make_company();
};

}  // namespace

TEST_F(PlatformUserRepositoryTest, SchemaHasColumnsForeignKeyAndIndexes) {
    // The values are column name, type, NOT NULL, default and place in the primary key. The key
    // itself shows false for NOT NULL because SQLite does not imply it for a TEXT primary key.
    std::vector<ColumnInfo> expected{
        {"user_id", "TEXT", false, std::nullopt, 1},   {"company_id", "TEXT", true, std::nullopt, 0},
        {"name", "TEXT", true, std::nullopt, 0},       {"email", "TEXT", true, std::nullopt, 0},
        {"role", "TEXT", true, std::nullopt, 0},       {"status", "TEXT", true, std::nullopt, 0},
        {"created_at", "TEXT", true, std::nullopt, 0}, {"updated_at", "TEXT", true, std::nullopt, 0},
        {"last_login_at", "TEXT", false, std::nullopt, 0},
    };
    EXPECT_EQ(table_info(db, "platform_users"), expected);
    // Only the email index is unique, and it covers the email alone, so an address can be used
    // once across all companies.
    EXPECT_EQ(named_indexes(db, "platform_users"),
              (std::vector<IndexInfo>{{"idx_platform_users_email", true, false, {"email"}},
                                      {"idx_platform_users_company_id", false, false, {"company_id"}},
                                      {"idx_platform_users_status", false, false, {"status"}}}));
    infrastructure::sqlite::Connection c(db, infrastructure::sqlite::DEFAULT_BUSY_TIMEOUT);
    auto fk = c.prepare("SELECT \"table\" AS t, \"from\" AS f, \"to\" AS o, on_delete FROM pragma_foreign_key_list(?1)");
    fk.bind(1, "platform_users");
    ASSERT_TRUE(fk.step());
    EXPECT_EQ(fk.row().text("t"), "companies");
    EXPECT_EQ(fk.row().text("f"), "company_id");
    EXPECT_EQ(fk.row().text("o"), "company_id");
    EXPECT_EQ(fk.row().text("on_delete"), "RESTRICT");
    // A second row would mean a second foreign key, so this proves there is exactly one.
    EXPECT_FALSE(fk.step());
}

TEST_F(PlatformUserRepositoryTest, EmployeesRoundTripAndAreFoundByNormalisedEmail) {
    // Recording a login fills last_login_at, so the one optional column makes the round trip with
    // a value in it.
    auto anna = make_employee(acme, "anna@example.com").user.register_login();
    repo.add(anna);
    EXPECT_EQ(repo.get_by_id(anna.user_id()), anna);
    // The search trims the blanks and ignores the case of what the caller typed; an address that
    // is blank after trimming finds nobody and raises no error.
    EXPECT_EQ(repo.get_by_email("  ANNA@example.com "), anna);
    EXPECT_EQ(repo.get_by_email(" \t "), std::nullopt);
    EXPECT_EQ(repo.get_by_id(Uuid::random_v4()), std::nullopt);
}

TEST_F(PlatformUserRepositoryTest, AddRefusesTakenKeysAndUnknownCompanies) {
    auto anna = make_employee(acme, "anna@example.com").user;
    repo.add(anna);
    // This company is made but never stored, so the foreign key has nothing to point at.
    auto orphan = make_employee(make_company()).user;
    // The three refusals are a repeated id, an address already used in another company, and an
    // unknown company. All give the same message, so a caller cannot tell them apart by it.
    for (const auto& refused : {anna, make_employee(globex, "anna@example.com").user, orphan}) {
        EXPECT_EQ(error_message<ValueError>([&] { repo.add(refused); }),
                  "Platform user already exists or company does not exist.");
    }
    EXPECT_EQ(repo.count(), 1u);
}

TEST_F(PlatformUserRepositoryTest, UpdateWritesTheChangeableColumnsOnly) {
    auto anna = make_employee(acme, "anna@example.com").user;
    auto boris = make_employee(acme, "boris@example.com").user;
    repo.add(anna);
    repo.add(boris);

    // Every changeable column gets a new value, including the last login, so a column left out of
    // the UPDATE would show in the comparison.
    auto moved = anna.update(globex.company_id(), "Anna Ivanova", "anna.i@example.com",
                             domain::PlatformUserRole::SUPERVISOR, domain::PlatformUserStatus::SUSPENDED)
                     .register_login();
    auto fields = moved.fields();
    // The hour is taken off, not added, so the altered creation time still lies before the update
    // time.
    fields.created_at = anna.created_at() - 1h;
    repo.update(PlatformUser(fields));
    EXPECT_EQ(repo.get_by_id(anna.user_id()), moved);  // the stored creation time stayed

    // Both bad versions start from what is already stored, so each has a single reason to be
    // refused.
    auto taken = moved.fields();
    taken.email = "boris@example.com";
    auto orphaned = moved.fields();
    orphaned.company_id = Uuid::random_v4();
    for (const auto& refused : {taken, orphaned}) {
        EXPECT_EQ(error_message<ValueError>([&] { repo.update(PlatformUser(refused)); }),
                  "Platform user email already exists or company does not exist.");
    }
    // Neither refused update may leave part of itself behind.
    EXPECT_EQ(repo.get_by_id(anna.user_id()), moved);
    // Updating an employee who was never stored is an error and does not insert a row.
    EXPECT_EQ(error_message<ValueError>([&] { repo.update(make_employee(acme).user); }), "Platform user was not found.");
}

TEST_F(PlatformUserRepositoryTest, ListsAndCountsFilterByCompanyNewestFirst) {
    ManualWallClock clock(parse_iso("2026-02-01T08:00:00+00:00").instant);
    std::vector<PlatformUser> at_acme;
    for (int i = 0; i < 3; ++i) {
        at_acme.push_back(make_employee(acme, unique_email(), domain::PlatformUserRole::OPERATOR, clock).user);
        // The steps of 1.5 s put the creation times at 0, 1.5, 3 and 4.5 s past the hour, so the
        // order has to be right for whole and for fractional seconds.
        clock.advance(1500000us);
    }
    auto at_globex = make_employee(globex, unique_email(), domain::PlatformUserRole::OPERATOR, clock).user;
    // Adding in the order 2, 0, 1 keeps the order of insertion, forwards or backwards, from
    // passing for newest first.
    for (auto i : {2, 0, 1}) repo.add(at_acme[static_cast<std::size_t>(i)]);
    repo.add(at_globex);

    EXPECT_EQ(repo.list_all(acme.company_id()), (std::vector<PlatformUser>{at_acme[2], at_acme[1], at_acme[0]}));
    EXPECT_EQ(repo.list_all(), (std::vector<PlatformUser>{at_globex, at_acme[2], at_acme[1], at_acme[0]}));
    EXPECT_EQ(repo.count(acme.company_id()), 3u);
    EXPECT_EQ(repo.count(), 4u);
    // A stored company without employees gives an empty list and a zero count, not an error.
    auto empty = make_company();
    companies.add(empty);
    EXPECT_TRUE(repo.list_all(empty.company_id()).empty());
    EXPECT_EQ(repo.count(empty.company_id()), 0u);
}

TEST_F(PlatformUserRepositoryTest, ACompanyWithEmployeesCannotBeDeleted) {
    repo.add(make_employee(acme).user);
    // The DELETE goes past the repositories, so it is the RESTRICT rule that refuses it. SQLite
    // applies that rule only on a connection with foreign keys switched on.
    EXPECT_THROW(execute(db, "DELETE FROM companies WHERE company_id = ?1", {acme.company_id()}),
                 infrastructure::sqlite::SqliteError);
    EXPECT_EQ(companies.count(), 2u);
}
