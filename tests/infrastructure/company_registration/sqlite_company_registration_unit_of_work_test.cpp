/*
 * Tests the registration of a company, its administrator and the administrator's login account as
 * one all-or-nothing write. The unit of work does the writing, and three ordinary repositories on
 * the same database file then show what was or was not stored. Failures fall into three kinds:
 * ValueError for records that contradict each other or a bad timeout, a conflict error for data
 * already taken, and a persistence error when SQLite itself cannot complete the write. The
 * repositories must be constructed first, since the unit of work does not create the tables it
 * writes to.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "infrastructure/auth/sqlite_auth_account_repository.hpp"
#include "infrastructure/companies/sqlite_company_repository.hpp"
#include "infrastructure/company_registration/sqlite_company_registration_unit_of_work.hpp"
#include "infrastructure/platform_users/sqlite_platform_user_repository.hpp"
#include "tests/support/error_message.hpp"
#include "tests/support/sqlite_inspection.hpp"
#include "tests/support/sqlite_write_lock.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tenancy_records.hpp"

using namespace quorvel;
using namespace quorvel::testing;
using namespace std::chrono_literals;
using application::CompanyRegistrationConflictError;
using application::CompanyRegistrationPersistenceError;
using domain::AuthAccount;
using domain::PlatformUserRole;
using infrastructure::SQLiteCompanyRegistrationUnitOfWork;

namespace {

struct SignUp {
    domain::Company company;
    Employee admin;
};

// Both addresses default to fresh unique ones, so a test names only the address it wants to clash.
// The employee is made from the same company object, which keeps the ids of the three records
// consistent.
SignUp make_sign_up(const std::string& company_email = unique_email("company"),
                    const std::string& admin_email = unique_email("admin")) {
    auto company = make_company(company_email);
    return {company, make_employee(company, admin_email, PlatformUserRole::COMPANY_ADMINISTRATOR)};
}

class CompanySignUpTest : public ::testing::Test {
protected:
    void expect_stored(const SignUp& s) {
        EXPECT_EQ(companies.get_by_id(s.company.company_id()), s.company);
        EXPECT_EQ(users.get_by_id(s.admin.user.user_id()), s.admin.user);
        EXPECT_EQ(accounts.get_by_id(s.admin.account.account_id()), s.admin.account);
    }
    void expect_absent(const SignUp& s) {
        EXPECT_EQ(companies.get_by_id(s.company.company_id()), std::nullopt);
        EXPECT_EQ(users.get_by_id(s.admin.user.user_id()), std::nullopt);
        EXPECT_EQ(accounts.get_by_id(s.admin.account.account_id()), std::nullopt);
    }
    // Returns the text of the conflict error so that a test can tell which of the three records
    // clashed.
    std::string conflict(const SignUp& s) {
        return error_message<CompanyRegistrationConflictError>(
            [&] { uow.register_company(s.company, s.admin.user, s.admin.account); });
    }

    TempDir dir;
    std::filesystem::path db = dir / "data/platform.sqlite3";
    // The three repositories come before the unit of work because opening them is what puts the
    // tables in the file. The last test shows the result without them: registration fails.
    infrastructure::SQLiteCompanyRepository companies{db};
    infrastructure::SQLitePlatformUserRepository users{db};
    infrastructure::SQLiteAuthAccountRepository accounts{db};
    SQLiteCompanyRegistrationUnitOfWork uow{db};
};

}  // namespace

TEST_F(CompanySignUpTest, SwitchesTheFileToWriteAheadLoggingForEveryLaterConnection) {
    // Already true after construction, before any registration. SQLite records write-ahead logging
    // in the database file itself, so connections opened later use it too.
    EXPECT_EQ(journal_mode(db), "wal");
    auto s = make_sign_up();
    uow.register_company(s.company, s.admin.user, s.admin.account);
    companies.add(make_company());  // a repository's own connection works in the same mode
    EXPECT_EQ(journal_mode(db), "wal");
    EXPECT_EQ(uow.timeout_seconds(), 15.0);
    EXPECT_EQ(uow.database_path(), companies.database_path());
}

TEST_F(CompanySignUpTest, StoresCompanyAdministratorAndAccountTogether) {
    auto s = make_sign_up();
    // register_login returns a changed account. Storing that one checks that login data is written
    // as well, and s takes it over below so that expect_stored compares against what was really
    // passed in.
    auto logged_in = s.admin.account.register_login();
    uow.register_company(s.company, s.admin.user, logged_in);
    s.admin.account = logged_in;
    expect_stored(s);
}

TEST_F(CompanySignUpTest, ClashingAddressesAreConflictsThatStoreNothing) {
    auto first = make_sign_up("office@acme.example", "anna@acme.example");
    uow.register_company(first.company, first.admin.user, first.admin.account);

    // The company address is reported first, even when the administrator's is taken as well.
    auto same_company_email = make_sign_up("office@acme.example", "anna@acme.example");
    EXPECT_EQ(conflict(same_company_email), "A company with this email already exists.");
    // The company address is new here, so the check moves on to the administrator's address and
    // gives the second message.
    auto same_admin_email = make_sign_up(unique_email("company"), "anna@acme.example");
    EXPECT_EQ(conflict(same_admin_email), "A platform user with this email already exists.");
    // This account is added with no platform user beside it. Its address is therefore free among
    // users and taken only among accounts, which is the one way to reach the third message.
    accounts.add(make_super_admin("root@quorvel.example"));
    auto root_email = make_sign_up(unique_email("company"), "root@quorvel.example");
    EXPECT_EQ(conflict(root_email), "An authentication account with this email already exists.");
    for (const auto& s : {same_company_email, same_admin_email, root_email}) expect_absent(s);
    EXPECT_EQ(companies.count(), 1u);
    EXPECT_EQ(users.count(), 1u);
    // Two accounts are expected: Anna's from the first registration and the root account added
    // directly.
    EXPECT_EQ(accounts.count(), 2u);
}

TEST_F(CompanySignUpTest, AFailingThirdInsertLeavesNoRowOfTheAttempt) {
    // The account's id is already stored (under another address), so only the third insert fails.
    auto first = make_sign_up();
    uow.register_company(first.company, first.admin.user, first.admin.account);
    auto s = make_sign_up();
    auto fields = s.admin.account.fields();
    // The email stays unique, so the address checks have nothing to object to and the clash shows
    // up only when the account row is inserted. That gives the general message instead of one
    // naming an address.
    fields.account_id = first.admin.account.account_id();
    EXPECT_EQ(error_message<CompanyRegistrationConflictError>(
                  [&] { uow.register_company(s.company, s.admin.user, AuthAccount(fields)); }),
              "Company or administrator already exists.");
    // The company and user rows of this attempt were inserted before the account failed, so
    // finding them gone shows that the transaction was rolled back.
    expect_absent(s);
    EXPECT_EQ(companies.count(), 1u);
    EXPECT_EQ(users.count(), 1u);
}

TEST_F(CompanySignUpTest, RecordsThatDisagreeAreRefusedBeforeAnythingIsOpened) {
    auto s = make_sign_up();
    auto other = make_sign_up();
    // Copies the valid account and changes one field, so that each case using it breaks a single
    // rule and the message can be matched to that rule.
    auto account_with = [&](auto edit) {
        auto f = s.admin.account.fields();
        edit(f);
        return AuthAccount(f);
    };
    struct Case {
        domain::PlatformUser admin;
        AuthAccount account;
        std::string message;
    } cases[] = {
        {other.admin.user, s.admin.account, "Administrator must belong to the registered company."},
        {s.admin.user, account_with([&](auto& f) { f.company_id = other.company.company_id(); }),
         "Authentication account must belong to the registered company."},
        {s.admin.user, account_with([&](auto& f) { f.platform_user_id = other.admin.user.user_id(); }),
         "Authentication account must reference the administrator."},
        {s.admin.user, account_with([&](auto& f) { f.email = "Other@example.com"; }),
         "Administrator and account emails must match."},
        {s.admin.user, account_with([&](auto& f) { f.is_super_admin = true; }),
         "Registered company account cannot be Super Administrator."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_message<ValueError>([&] { uow.register_company(s.company, c.admin, c.account); }), c.message);
    }
    expect_absent(s);
}

TEST_F(CompanySignUpTest, TimeoutMustBePositive) {
    // NaN compares false with every number, so a test for "zero or less" would let it through. The
    // check has to ask whether the value is greater than zero.
    for (double bad : {0.0, -1.0, std::nan("")}) {
        EXPECT_EQ(error_message<ValueError>([&] { SQLiteCompanyRegistrationUnitOfWork(db, bad); }),
                  "timeout_seconds must be greater than zero.");
    }
}

TEST_F(CompanySignUpTest, WaitsForAnotherWriterAndFailsAsPersistenceErrorWhenItHoldsOnTooLong) {
    auto s = make_sign_up();
    {
        // The lock is held for 300 ms against the default timeout of 15 seconds, so the
        // registration waits and then succeeds. The inner scope ends this lock before the rows are
        // read and the next one is taken.
        SqliteWriteLock lock(db, 300ms);
        uow.register_company(s.company, s.admin.user, s.admin.account);
    }
    expect_stored(s);

    // Waits at most 50 ms while the next lock lasts 600 ms, so it must give up. It is constructed
    // before that lock is taken, so only register_company meets the busy database.
    SQLiteCompanyRegistrationUnitOfWork impatient(db, 0.05);
    auto late = make_sign_up();
    SqliteWriteLock lock(db, 600ms);
    EXPECT_EQ(error_message<CompanyRegistrationPersistenceError>(
                  [&] { impatient.register_company(late.company, late.admin.user, late.admin.account); }),
              "SQLite could not save company registration.");
}

TEST_F(CompanySignUpTest, AMissingTableIsAPersistenceError) {
    TempDir empty;
    // No repository has opened this file, so it has no tables. The caller gets the same
    // persistence error and text as for a lock that lasts too long.
    SQLiteCompanyRegistrationUnitOfWork bare(empty / "platform.sqlite3");
    auto s = make_sign_up();
    EXPECT_EQ(error_message<CompanyRegistrationPersistenceError>(
                  [&] { bare.register_company(s.company, s.admin.user, s.admin.account); }),
              "SQLite could not save company registration.");
}
