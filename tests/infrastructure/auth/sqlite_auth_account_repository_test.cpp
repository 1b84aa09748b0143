/*
 * Tests the SQLite store of authentication accounts: its schema, lookups, uniqueness rules,
 * partial and full updates, and behaviour under competing writers. Tests build accounts with the
 * tenancy helpers, pass them through the repository, and compare the result with the original
 * object as a whole. Where the stored form matters, they bypass the repository and query or alter
 * the database file directly. Rejected writes are followed by a count or a fresh read, to show
 * that nothing was changed.
 */
#include <gtest/gtest.h>

#include <thread>

#include "infrastructure/auth/sqlite_auth_account_repository.hpp"
#include "infrastructure/sqlite/sqlite_error.hpp"
#include "tests/support/error_message.hpp"
#include "tests/support/sqlite_inspection.hpp"
#include "tests/support/sqlite_write_lock.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tenancy_records.hpp"

using namespace quorvel;
using namespace quorvel::testing;
using namespace std::chrono_literals;
using domain::AuthAccount;
using infrastructure::SQLiteAuthAccountRepository;

namespace {

// Members are initialised in this order, so dir must precede db and db must precede repo. No test
// creates the "data" folder or the table; constructing the repository is expected to be enough.
class AuthAccountRepositoryTest : public ::testing::Test {
protected:
    TempDir dir;
    std::filesystem::path db = dir / "data/platform.sqlite3";
    SQLiteAuthAccountRepository repo{db};
    domain::Company company = make_company();
};

}  // namespace

TEST_F(AuthAccountRepositoryTest, SchemaHasTheColumnsConstraintsAndIndexesOfTheTable) {
    // The temporary folder may itself be reached through a symbolic link, so the expected path is
    // resolved before it is compared with the one the repository reports.
    EXPECT_EQ(repo.database_path(), std::filesystem::canonical(dir.path()) / "data/platform.sqlite3");
    // Each entry gives name, type, NOT NULL, default and position in the primary key. account_id
    // is the key yet not marked NOT NULL, because SQLite does not imply that for a TEXT primary
    // key. The links to user and company and the last login may be NULL.
    std::vector<ColumnInfo> expected{
        {"account_id", "TEXT", false, std::nullopt, 1},     {"platform_user_id", "TEXT", false, std::nullopt, 0},
        {"company_id", "TEXT", false, std::nullopt, 0},     {"email", "TEXT", true, std::nullopt, 0},
        {"display_name", "TEXT", true, std::nullopt, 0},    {"password_hash", "TEXT", true, std::nullopt, 0},
        {"role", "TEXT", true, std::nullopt, 0},            {"status", "TEXT", true, std::nullopt, 0},
        {"is_super_admin", "INTEGER", true, std::nullopt, 0}, {"created_at", "TEXT", true, std::nullopt, 0},
        {"updated_at", "TEXT", true, std::nullopt, 0},      {"last_login_at", "TEXT", false, std::nullopt, 0},
    };
    EXPECT_EQ(table_info(db, "auth_accounts"), expected);
    // The email and platform_user_id indexes are unique and are what refuses duplicates. The
    // company index is not, since many accounts belong to one company.
    std::vector<IndexInfo> indexes{{"idx_auth_accounts_email", true, false, {"email"}},
                                   {"idx_auth_accounts_platform_user_id", true, false, {"platform_user_id"}},
                                   {"idx_auth_accounts_company_id", false, false, {"company_id"}}};
    EXPECT_EQ(named_indexes(db, "auth_accounts"), indexes);
    // The table enforces no value rules of its own, so wrong roles or dates can be stored by other
    // means and must be caught when a row is read. The damaged-row test depends on this.
    auto sql = schema_sql(db, "auth_accounts");
    EXPECT_EQ(sql.find("CHECK"), std::string::npos);
    EXPECT_EQ(sql.find("REFERENCES"), std::string::npos);
    EXPECT_EQ(sql.find("DEFAULT"), std::string::npos);
}

TEST_F(AuthAccountRepositoryTest, AccountsRoundTripFieldByField) {
    auto employee = make_employee(company);
    // One account has a login time and an employee link, the other has neither, so both the filled
    // and the NULL form of the optional columns are read back.
    auto logged_in = employee.account.register_login();
    auto root = make_super_admin();
    repo.add(logged_in);
    repo.add(root);
    EXPECT_EQ(repo.get_by_id(logged_in.account_id()), logged_in);
    EXPECT_EQ(repo.get_by_id(root.account_id()), root);
    EXPECT_EQ(repo.get_by_platform_user_id(employee.user.user_id()), logged_in);
    EXPECT_EQ(repo.get_by_id(Uuid::random_v4()), std::nullopt);
    EXPECT_EQ(repo.get_by_platform_user_id(Uuid::random_v4()), std::nullopt);
    EXPECT_EQ(repo.count(), 2u);
    // Stored form: canonical ids, flags as integers, NULL for what is absent.
    {
        // A separate connection reads the raw columns, so an error made the same way in writing
        // and reading cannot hide. The block closes it before the test ends.
        infrastructure::sqlite::Connection c(db, infrastructure::sqlite::DEFAULT_BUSY_TIMEOUT);
        auto s = c.prepare(
            "SELECT account_id, platform_user_id, company_id, is_super_admin, last_login_at, role FROM auth_accounts"
            " WHERE account_id = ?1");
        s.bind(1, root.account_id());
        ASSERT_TRUE(s.step());
        EXPECT_EQ(s.row().text("account_id"), root.account_id().to_string());
        EXPECT_TRUE(s.row().is_null("platform_user_id"));
        EXPECT_TRUE(s.row().is_null("company_id"));
        EXPECT_EQ(s.row().integer("is_super_admin"), 1);
        EXPECT_TRUE(s.row().is_null("last_login_at"));
        EXPECT_EQ(s.row().text("role"), "super_administrator");
    }
}

TEST_F(AuthAccountRepositoryTest, AccountsWithoutEmployeeLinkCoexistButDuplicatesAreRefused) {
    // Both accounts have a NULL platform_user_id. A unique index in SQLite treats NULLs as
    // distinct, so any number of such rows can coexist.
    repo.add(make_super_admin());
    repo.add(make_super_admin());
    auto employee = make_employee(company, "anna@example.com");
    repo.add(employee.account);

    auto same_email = make_employee(company, "anna@example.com").account;
    auto linked_fields = make_employee(company).account.fields();
    linked_fields.platform_user_id = employee.user.user_id();
    // The three clashes are a full repeat of a stored account, a new account with a taken email,
    // and a new account linked to a taken user. All give the same message, so callers cannot tell
    // from it which column collided.
    for (const auto& clash : {employee.account, same_email, AuthAccount(linked_fields)}) {
        EXPECT_EQ(error_message<ValueError>([&] { repo.add(clash); }), "Authentication account already exists.");
    }
    EXPECT_EQ(repo.count(), 3u);
}

TEST_F(AuthAccountRepositoryTest, UpdateRewritesEveryColumnButTheIdAndRefusesWhatItCannotStore) {
    auto anna = make_employee(company, "anna@example.com");
    auto boris = make_employee(company, "boris@example.com");
    repo.add(anna.account);
    repo.add(boris.account);

    // Changes the hash, login time, creation time and email together, so an UPDATE statement that
    // forgets one of these columns fails the comparison below.
    auto fields = anna.account.register_login().change_password_hash("new-hash").fields();
    fields.created_at = fields.created_at - 24h;  // a changed creation time is written as well
    fields.email = "anna.new@example.com";
    AuthAccount changed(fields);
    repo.update(changed);
    EXPECT_EQ(repo.get_by_id(anna.account.account_id()), changed);
    EXPECT_EQ(repo.get_by_email("anna.new@example.com"), changed);

    // Keeps Anna's id but takes Boris's email, so the unique index refuses the update. The read
    // that follows shows her row exactly as before.
    auto taken = changed.fields();
    taken.email = "boris@example.com";
    EXPECT_EQ(error_message<ValueError>([&] { repo.update(AuthAccount(taken)); }), "Authentication account already exists.");
    EXPECT_EQ(repo.get_by_id(anna.account.account_id()), changed);

    // This account was never added. An update must report that and not insert it, hence the count
    // of 2.
    auto stranger = make_employee(company).account;
    EXPECT_EQ(error_message<ValueError>([&] { repo.update(stranger); }), "Authentication account was not found.");
    EXPECT_EQ(repo.count(), 2u);
}

TEST_F(AuthAccountRepositoryTest, LookupByEmailNormalisesItsArgument) {
    auto anna = make_employee(company, "anna@example.com").account;
    repo.add(anna);
    EXPECT_EQ(repo.get_by_email("  ANNA@Example.COM \t"), anna);
    EXPECT_EQ(repo.get_by_email("   "), std::nullopt);
    EXPECT_EQ(repo.get_by_email(""), std::nullopt);
    EXPECT_EQ(repo.get_by_email("other@example.com"), std::nullopt);
}

TEST_F(AuthAccountRepositoryTest, DamagedRowsFailTheReadWithAValueError) {
    auto anna = make_employee(company).account;
    repo.add(anna);
    execute(db, "UPDATE auth_accounts SET role = 'janitor' WHERE account_id = ?1", {anna.account_id()});
    EXPECT_THROW(repo.get_by_id(anna.account_id()), ValueError);
    // The role is set back to a valid value first, so the unreadable date is the only remaining
    // damage. The next statement likewise repairs the date before breaking company_id, and needs
    // no WHERE because the table holds one row.
    execute(db, "UPDATE auth_accounts SET role = 'operator', created_at = 'yesterday' WHERE account_id = ?1",
            {anna.account_id()});
    EXPECT_THROW(repo.get_by_id(anna.account_id()), ValueError);
    execute(db, "UPDATE auth_accounts SET created_at = '2026-01-01T00:00:00+00:00', company_id = 'nope'");
    EXPECT_THROW(repo.get_by_id(anna.account_id()), ValueError);
}

TEST_F(AuthAccountRepositoryTest, ASecondRepositoryOnTheSameFileKeepsTableAndRows) {
    auto anna = make_employee(company).account;
    repo.add(anna);
    // A different spelling of the same path must resolve to the same file, and opening it again
    // must not recreate or empty the table.
    SQLiteAuthAccountRepository again(dir / "data/../data/platform.sqlite3");
    EXPECT_EQ(again.database_path(), repo.database_path());
    EXPECT_EQ(again.get_by_id(anna.account_id()), anna);
    EXPECT_EQ(again.count(), 1u);
}

TEST_F(AuthAccountRepositoryTest, AWriteWaitsForAnotherWriterWithinTheBusyTimeout) {
    // The margins are wide on purpose: 5000 ms of patience against a 300 ms lock must succeed, and
    // 50 ms against 500 ms must fail. Bringing the numbers closer would make the result depend on
    // machine load.
    SQLiteAuthAccountRepository patient(db, 5000ms);
    SQLiteAuthAccountRepository impatient(db, 50ms);
    {
        SqliteWriteLock lock(db, 300ms);
        patient.add(make_super_admin());
    }
    EXPECT_EQ(patient.count(), 1u);
    {
        SqliteWriteLock lock(db, 500ms);
        // Caught by hand because the test needs the exception object to ask is_busy, not just its
        // message.
        try {
            impatient.add(make_super_admin());
            ADD_FAILURE() << "the write did not wait for the lock";
        } catch (const infrastructure::sqlite::SqliteError& e) {
            EXPECT_TRUE(e.is_busy());
        }
    }
    EXPECT_EQ(patient.count(), 1u);
}

TEST_F(AuthAccountRepositoryTest, ConcurrentAddsFromManyThreadsAllLand) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // All threads share one repository object, so 8 threads with 5 adds each must give 40
        // rows. An exception escaping a thread would end the whole test program, so a busy error
        // here would not appear as an ordinary failure.
        threads.emplace_back([&] {
            for (int i = 0; i < 5; ++i) repo.add(make_super_admin());
        });
    }
    // Joining comes before the count so that every add has finished, and before the locals
    // captured by reference go out of scope.
    for (auto& t : threads) t.join();
    EXPECT_EQ(repo.count(), 40u);
}

// A login writes only what it changed, so an administrator's change saved while the password was
// being checked survives it.
TEST_F(AuthAccountRepositoryTest, RecordLoginWritesOnlyTheLoginTimeAndThePasswordHash) {
    auto anna = make_employee(company, "anna@example.com");
    repo.add(anna.account);
    // Stands for the copy a login holds while the password is being checked. It is out of date as
    // soon as the administrator's update below is stored.
    const AuthAccount read_for_login = anna.account;
    auto suspended = anna.account.update_platform_identity(*anna.account.company_id(), "anna@example.com", "Anna P.",
                                                           domain::AuthAccountRole::SUPERVISOR,
                                                           domain::AuthAccountStatus::SUSPENDED);
    repo.update(suspended);

    // Built from the old copy, so it still carries the previous name, role and status. Passing it
    // to update would undo the suspension, which is why record_login exists as a separate,
    // narrower write.
    auto logged_in = read_for_login.change_password_hash("rehashed").register_login();
    repo.record_login(logged_in);
    auto stored = repo.get_by_id(anna.account.account_id());
    // The expected row is the administrator's version with three fields taken from the login: the
    // hash, the login time and updated_at, which moves along with them.
    auto expected = suspended.fields();
    expected.password_hash = "rehashed";
    expected.updated_at = logged_in.updated_at();
    expected.last_login_at = logged_in.last_login_at();
    EXPECT_EQ(stored, AuthAccount(expected));

    EXPECT_EQ(error_message<ValueError>([&] { repo.record_login(make_employee(company).account.register_login()); }),
              "Authentication account was not found.");
}
