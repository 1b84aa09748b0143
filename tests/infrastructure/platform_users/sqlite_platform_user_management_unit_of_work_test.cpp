/*
 * Checks that an employee's platform user row and login account row are saved to SQLite as one
 * change. The fixture seeds a fresh temporary database through the ordinary repositories, and the
 * tests pass a changed pair of records to save and read the stored rows back through those same
 * repositories. Refusals are covered at each stage: records that disagree before a connection is
 * made, missing rows and taken addresses, a constraint hit inside the transaction, and a database
 * locked by another writer. After the refused saves of Anna's records, expect_unchanged confirms
 * that both of her rows are as the fixture stored them.
 */
#include <gtest/gtest.h>

#include "infrastructure/auth/sqlite_auth_account_repository.hpp"
#include "infrastructure/companies/sqlite_company_repository.hpp"
#include "infrastructure/platform_users/sqlite_platform_user_management_unit_of_work.hpp"
#include "infrastructure/platform_users/sqlite_platform_user_repository.hpp"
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
using domain::AuthAccountRole;
using domain::AuthAccountStatus;
using domain::PlatformUser;
using domain::PlatformUserRole;
using domain::PlatformUserStatus;
using infrastructure::SQLitePlatformUserManagementUnitOfWork;
// A taken address is told from the other refusals by its type.
using Conflict = application::PlatformUserManagementUnitOfWorkConflictError;

namespace {

class EmployeeManagementTest : public ::testing::Test {
protected:
    // Companies go in first because a platform user row must refer to a stored company. The super
    // admin is stored as an account with no platform user beside it, which gives the tests an
    // address that is taken among accounts but free among users.
    EmployeeManagementTest() {
        companies.add(acme);
        companies.add(globex);
        for (const auto& e : {anna, boris}) {
            users.add(e.user);
            accounts.add(e.account);
        }
        accounts.add(root);
    }

    // The change an administrator makes: both records moved together.
    Employee changed(const Employee& e, const domain::Company& company, const std::string& email,
                     PlatformUserRole role = PlatformUserRole::SUPERVISOR,
                     PlatformUserStatus status = PlatformUserStatus::ACTIVE) {
        // The account takes its email and name from the updated user, not from the arguments, so
        // whatever the user's update made of them is the same in both records. Nothing is written
        // here; the pair still has to go through save.
        auto user = e.user.update(company.company_id(), "Anna Changed", email, role, status);
        // Role and status cross between the two enums by their text, SUPERVISOR to SUPERVISOR for
        // example, so a value used here must be spelled the same in both.
        auto account = e.account.update_platform_identity(
            company.company_id(), user.email(), user.name(),
            domain::enum_from_value<AuthAccountRole>(domain::to_string(role)),
            domain::enum_from_value<AuthAccountStatus>(domain::to_string(status)));
        return {user, account};
    }

    // Compares against the fixture's own copies, so it holds only in a test that has not yet saved
    // a change to Anna.
    void expect_unchanged() {
        EXPECT_EQ(users.get_by_id(anna.user.user_id()), anna.user);
        EXPECT_EQ(accounts.get_by_id(anna.account.account_id()), anna.account);
    }

    // Members are built in this order and destroyed in reverse: the directory must exist before
    // the path and the repositories that open it, and must outlast them.
    TempDir dir;
    std::filesystem::path db = dir / "platform.sqlite3";
    infrastructure::SQLiteCompanyRepository companies{db};
    infrastructure::SQLitePlatformUserRepository users{db};
    infrastructure::SQLiteAuthAccountRepository accounts{db};
    SQLitePlatformUserManagementUnitOfWork uow{db};
    domain::Company acme = make_company();
    domain::Company globex = make_company();
    Employee anna = make_employee(acme, "anna@example.com");
    Employee boris = make_employee(acme, "boris@example.com");
    AuthAccount root = make_super_admin("root@example.com");
};

}  // namespace

TEST_F(EmployeeManagementTest, SavesBothRowsAndKeepsTheAccountsOwnColumns) {
    // A login recorded after the administrator read the account must survive the save.
    auto logged_in = anna.account.register_login();
    // Only the stored row learns of the login. The change below is still built from the older
    // anna.account, as if the administrator had read it earlier.
    accounts.update(logged_in);

    auto change = changed(anna, globex, "anna.new@example.com", PlatformUserRole::SUPERVISOR,
                          PlatformUserStatus::SUSPENDED);
    uow.save(change.user, change.account);

    // The user row can be compared whole, but the account row ends up as a mixture, so it is
    // checked column by column: identity and update time from the change, the rest from the login.
    EXPECT_EQ(users.get_by_id(anna.user.user_id()), change.user);
    auto stored = accounts.get_by_id(anna.account.account_id());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->email(), "anna.new@example.com");
    EXPECT_EQ(stored->company_id(), globex.company_id());
    EXPECT_EQ(stored->display_name(), "Anna Changed");
    EXPECT_EQ(stored->role(), AuthAccountRole::SUPERVISOR);
    EXPECT_EQ(stored->status(), AuthAccountStatus::SUSPENDED);
    EXPECT_EQ(stored->updated_at(), change.account.updated_at());
    // A save that wrote the whole account object would put back the value from before the login
    // here.
    EXPECT_EQ(stored->last_login_at(), logged_in.last_login_at());
    EXPECT_EQ(stored->password_hash(), logged_in.password_hash());
    EXPECT_EQ(stored->created_at(), logged_in.created_at());
}

TEST_F(EmployeeManagementTest, KeepingItsOwnAddressIsNoClash) {
    // The name and role change but the address does not, so the search for a taken address has to
    // leave out the employee's own rows.
    auto change = changed(anna, acme, "anna@example.com");
    uow.save(change.user, change.account);
    EXPECT_EQ(users.get_by_id(anna.user.user_id())->role(), PlatformUserRole::SUPERVISOR);
}

TEST_F(EmployeeManagementTest, TakenAddressesAndMissingRowsAreRefusedWithoutWriting) {
    // Boris holds this address in both tables, so the message also shows that the user table is
    // checked before the account table.
    auto to_boris = changed(anna, acme, "boris@example.com");
    EXPECT_EQ(error_message<Conflict>([&] { uow.save(to_boris.user, to_boris.account); }),
              "A platform user with this email already exists.");
    // This address exists only as an account, so the user check passes and the account check has
    // to catch it.
    auto to_root = changed(anna, acme, "root@example.com");
    EXPECT_EQ(error_message<Conflict>([&] { uow.save(to_root.user, to_root.account); }),
              "An authentication account with this email already exists.");
    expect_unchanged();

    // Neither row of this employee was ever stored; the missing user is the one reported.
    auto ghost = make_employee(acme);
    EXPECT_EQ(error_message<ValueError>([&] { uow.save(ghost.user, ghost.account); }), "Platform user was not found.");

    // The employee is stored but its account row is gone or linked elsewhere.
    auto loner = make_employee(acme);
    // Only the user row is stored, so the search gets past the user and fails at the account.
    users.add(loner.user);
    EXPECT_EQ(error_message<ValueError>([&] { uow.save(loner.user, loner.account); }),
              "Authentication account linked to the platform user was not found.");
}

TEST_F(EmployeeManagementTest, AConstraintViolationInsideTheTransactionRollsBackBothRows) {
    // An unknown company passes every check of the unit of work and is refused by the foreign key
    // on the first update; nothing of the save may remain.
    auto fields = changed(anna, acme, "anna.x@example.com").user.fields();
    fields.company_id = Uuid::random_v4();
    // The account has to agree with the user on company, email, name and role, otherwise the save
    // would be refused before the database is reached. Status is not copied, because the account's
    // own is expected to be ACTIVE already.
    auto account_fields = anna.account.fields();
    account_fields.company_id = fields.company_id;
    account_fields.email = fields.email;
    account_fields.display_name = fields.name;
    account_fields.role = AuthAccountRole::SUPERVISOR;
    // The broken foreign key arrives as the same Conflict type as a taken address, and its message
    // names both possible causes.
    EXPECT_EQ(error_message<Conflict>([&] { uow.save(PlatformUser(fields), AuthAccount(account_fields)); }),
              "Employee email already exists or the employee data violates a database constraint.");
    expect_unchanged();
}

TEST_F(EmployeeManagementTest, RecordsThatDisagreeAreRefusedBeforeTheDatabaseIsOpened) {
    auto ok = changed(anna, acme, "anna@example.com");
    // Works on a copy of the consistent account's fields, so every case differs from the user in
    // just the one field its edit touches.
    auto with = [&](auto edit) {
        auto f = ok.account.fields();
        edit(f);
        return AuthAccount(f);
    };
    struct Case {
        AuthAccount account;
        std::string message;
    } cases[] = {
        {with([&](auto& f) { f.platform_user_id = boris.user.user_id(); }),
         "Authentication account is linked to another platform user."},
        {with([&](auto& f) { f.company_id = globex.company_id(); }),
         "Platform user and authentication account must belong to the same company."},
        {with([&](auto& f) { f.email = "x@example.com"; }), "Platform user and authentication account must use the same email."},
        {with([&](auto& f) { f.display_name = "Somebody Else"; }),
         "Platform user name and account display name must be synchronized."},
        {with([&](auto& f) { f.role = AuthAccountRole::OPERATOR; }),
         "Platform user and authentication account roles must be synchronized."},
        {with([&](auto& f) { f.status = AuthAccountStatus::ARCHIVED; }),
         "Platform user and authentication account statuses must be synchronized."},
    };
    // A unit of work on a path that cannot be opened proves that no connection is made.
    SQLitePlatformUserManagementUnitOfWork unopenable(dir / "missing-dir/none.sqlite3");
    for (const auto& c : cases) {
        // An attempt to connect would fail with a database error instead of the expected
        // ValueError, so the type and message show that the comparison came first.
        EXPECT_EQ(error_message<ValueError>([&] { unopenable.save(ok.user, c.account); }), c.message);
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "missing-dir"));
}

TEST_F(EmployeeManagementTest, WaitsForAnotherWriterAndThenSaves) {
    auto change = changed(anna, acme, "anna.late@example.com");
    {
        SqliteWriteLock lock(db, 300ms);
        // The save runs on this thread while the lock object is still in scope, so it can succeed
        // only by waiting until the lock ends on its own.
        uow.save(change.user, change.account);
    }
    EXPECT_EQ(users.get_by_id(anna.user.user_id()), change.user);

    // With 50 ms of patience against a 500 ms lock, the wait gives up long before the database is
    // free.
    SQLitePlatformUserManagementUnitOfWork impatient(db, 50ms);
    auto again = changed(anna, acme, "anna.later@example.com");
    SqliteWriteLock lock(db, 500ms);
    try {
        impatient.save(again.user, again.account);
        // Without this line a save that went through despite the lock would let the test pass
        // unnoticed.
        ADD_FAILURE();
    } catch (const infrastructure::sqlite::SqliteError& e) {
        // A lock time-out comes out as the plain SQLite error, not as Conflict, so a caller can
        // tell it from a refusal of the data.
        EXPECT_TRUE(e.is_busy());
    }
}
