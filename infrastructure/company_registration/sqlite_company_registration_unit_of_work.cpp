/*
 * Writes a new company, its administrator and the administrator's login to SQLite as one unit. The
 * constructor validates the timeout, opens the database and sets its journal mode; after that each
 * `register_company` call opens a connection of its own. A call first checks that the three
 * records agree with one another, then takes the instance's lock and runs lookups and inserts in a
 * single transaction. The rows themselves are written by the table helpers, and SQLite errors
 * raised inside the transaction leave as the application layer's conflict or persistence errors.
 */
#include "infrastructure/company_registration/sqlite_company_registration_unit_of_work.hpp"

#include <climits>
#include <cmath>

#include "infrastructure/auth/auth_accounts_table.hpp"
#include "infrastructure/companies/companies_table.hpp"
#include "infrastructure/platform_users/platform_users_table.hpp"
#include "infrastructure/sqlite/queries.hpp"

namespace quorvel::infrastructure {

using application::CompanyRegistrationConflictError;
using application::CompanyRegistrationPersistenceError;
using domain::AuthAccount;
using domain::Company;
using domain::PlatformUser;

namespace {

// Written as a negated comparison so that NaN is refused too: `seconds <= 0.0` would be false for
// NaN and let it through.
double checked_timeout(double seconds) {
    if (!(seconds > 0.0)) throw ValueError("timeout_seconds must be greater than zero.");
    return seconds;
}

// Rounds up, so a tiny positive timeout never becomes 0 ms, which would mean no waiting at all:
// 0.0004 s gives 1 ms, 15.0 s gives 15000 ms. The cap at INT_MAX also catches infinity, whose
// conversion to an integer would be undefined.
std::chrono::milliseconds busy_timeout_of(double seconds) {
    double ms = std::ceil(seconds * 1000.0);
    if (ms > static_cast<double>(INT_MAX)) ms = static_cast<double>(INT_MAX);
    return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

// Looks only at the objects passed in, so a mismatch is reported as a ValueError before the lock
// is taken or a connection opened.
void require_agreement(const Company& company, const PlatformUser& administrator, const AuthAccount& account) {
    if (administrator.company_id() != company.company_id()) {
        throw ValueError("Administrator must belong to the registered company.");
    }
    if (account.company_id() != company.company_id()) {
        throw ValueError("Authentication account must belong to the registered company.");
    }
    if (account.platform_user_id() != administrator.user_id()) {
        throw ValueError("Authentication account must reference the administrator.");
    }
    if (administrator.email() != account.email()) throw ValueError("Administrator and account emails must match.");
    if (account.is_super_admin()) throw ValueError("Registered company account cannot be Super Administrator.");
}

}  // namespace

// `timeout_seconds_` is declared before `db_` and so is initialised first; the busy timeout is
// computed from the member, and swapping the declarations would read it uninitialised.
SQLiteCompanyRegistrationUnitOfWork::SQLiteCompanyRegistrationUnitOfWork(const std::filesystem::path& database_path,
                                                                         double timeout_seconds)
    : timeout_seconds_(checked_timeout(timeout_seconds)),
      db_(sqlite::open_resolved_database(database_path, busy_timeout_of(timeout_seconds_))) {
    auto connection = db_.connect();
    // The journal mode is a lasting property of the file; synchronous = NORMAL is the setting
    // write-ahead logging is meant to run with. Foreign keys and the busy timeout are already set
    // on every connection this object opens.
    connection.execute("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;");
}

void SQLiteCompanyRegistrationUnitOfWork::register_company(const Company& company, const PlatformUser& administrator,
                                                           const AuthAccount& account) {
    require_agreement(company, administrator, account);

    std::lock_guard lock(mutex_);
    // A failure to open the file passes to the caller as it is.
    auto connection = db_.connect();
    try {
        // Immediate mode takes SQLite's write lock at the start, so no other connection can insert
        // one of these emails between the lookups and the inserts.
        sqlite::in_transaction(connection, sqlite::Transaction::Mode::immediate, [&] {
            if (sqlite::row_exists(connection, "SELECT 1 FROM companies WHERE email = ?1 LIMIT 1", {company.email()})) {
                throw CompanyRegistrationConflictError("A company with this email already exists.");
            }
            if (sqlite::row_exists(connection, "SELECT 1 FROM platform_users WHERE email = ?1 LIMIT 1",
                                   {administrator.email()})) {
                throw CompanyRegistrationConflictError("A platform user with this email already exists.");
            }
            if (sqlite::row_exists(connection, "SELECT 1 FROM auth_accounts WHERE email = ?1 LIMIT 1",
                                   {account.email()})) {
                throw CompanyRegistrationConflictError("An authentication account with this email already exists.");
            }
            // The employee row's foreign key needs the company row first.
            companies_table::insert(connection, company);
            platform_users_table::insert(connection, administrator);
            auth_accounts_table::insert(connection, account);
        });
    } catch (const sqlite::SqliteError& e) {
        // Covers constraints that the three lookups do not foresee, hence the general wording.
        if (e.is_constraint_violation()) throw CompanyRegistrationConflictError("Company or administrator already exists.");
        throw CompanyRegistrationPersistenceError("SQLite could not save company registration.");
    }
}

}  // namespace quorvel::infrastructure
