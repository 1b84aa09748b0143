/*
 * Saves an employee and the linked login account as a pair. The two records are first compared
 * with each other, then checked against the stored rows, and only then are both rows updated, all
 * database work running in one unit of work under the mutex. Missing rows and disagreeing records
 * raise ValueError, while a taken email raises the conflict error.
 */
#include "infrastructure/platform_users/sqlite_platform_user_management_unit_of_work.hpp"

#include "infrastructure/sqlite/database_path.hpp"
#include "infrastructure/sqlite/queries.hpp"

namespace quorvel::infrastructure {

using domain::AuthAccount;
using domain::PlatformUser;

namespace {

// Throws at the first field that differs. Both tables hold copies of company, email, name, role
// and status, so saving records that disagree would let the copies drift apart.
void require_agreement(const PlatformUser& user, const AuthAccount& account) {
    if (account.platform_user_id() != user.user_id()) {
        throw ValueError("Authentication account is linked to another platform user.");
    }
    if (account.company_id() != user.company_id()) {
        throw ValueError("Platform user and authentication account must belong to the same company.");
    }
    if (account.email() != user.email()) {
        throw ValueError("Platform user and authentication account must use the same email.");
    }
    if (account.display_name() != user.name()) {
        throw ValueError("Platform user name and account display name must be synchronized.");
    }
    // Roles, like the statuses below, are compared by their text form, which is also what the
    // UPDATE statements store.
    if (domain::to_string(account.role()) != domain::to_string(user.role())) {
        throw ValueError("Platform user and authentication account roles must be synchronized.");
    }
    if (domain::to_string(account.status()) != domain::to_string(user.status())) {
        throw ValueError("Platform user and authentication account statuses must be synchronized.");
    }
}

}  // namespace

SQLitePlatformUserManagementUnitOfWork::SQLitePlatformUserManagementUnitOfWork(
    const std::filesystem::path& database_path, std::chrono::milliseconds busy_timeout)
    : db_(sqlite::resolve_database_path(database_path), busy_timeout) {}

void SQLitePlatformUserManagementUnitOfWork::save(const PlatformUser& user, const AuthAccount& account) {
    // Looks only at the arguments, so it needs neither the lock nor a transaction, and a mismatch
    // is refused before the database is touched.
    require_agreement(user, account);

    std::lock_guard lock(mutex_);
    using Conflict = application::PlatformUserManagementUnitOfWorkConflictError;
    // The email checks below give precise messages; this wrapper covers constraints that only the
    // UPDATE itself hits, such as a company_id without a row in companies.
    sqlite::translate_constraint_violation<Conflict>(
        "Employee email already exists or the employee data violates a database constraint.", [&] {
            sqlite::run_unit_of_work(db_, [&](sqlite::Connection& c) {
                if (!sqlite::row_exists(c, "SELECT 1 FROM platform_users WHERE user_id = ?1 LIMIT 1", {user.user_id()})) {
                    throw ValueError("Platform user was not found.");
                }
                // The stored account must already be linked to this user. An account_id that
                // exists but belongs to someone else is treated as not found, so save cannot move
                // an account from one employee to another.
                if (!sqlite::row_exists(
                        c, "SELECT 1 FROM auth_accounts WHERE account_id = ?1 AND platform_user_id = ?2 LIMIT 1",
                        {account.account_id(), user.user_id()})) {
                    throw ValueError("Authentication account linked to the platform user was not found.");
                }
                // Only other rows count: an employee keeping its own address is no clash.
                if (sqlite::row_exists(c, "SELECT 1 FROM platform_users WHERE email = ?1 AND user_id <> ?2 LIMIT 1",
                                       {user.email(), user.user_id()})) {
                    throw Conflict("A platform user with this email already exists.");
                }
                // The accounts table is checked separately, as an address may be free among the
                // employees and still be taken by another login account.
                if (sqlite::row_exists(c, "SELECT 1 FROM auth_accounts WHERE email = ?1 AND account_id <> ?2 LIMIT 1",
                                       {account.email(), account.account_id()})) {
                    throw Conflict("An authentication account with this email already exists.");
                }
                // created_at is left out of the SET list, so the stored creation time stays.
                // last_login_at of the employee row, unlike that of the account, is overwritten
                // with the caller's value.
                int users = sqlite::execute_with(
                    c,
                    "UPDATE platform_users SET company_id = ?2, name = ?3, email = ?4, role = ?5, status = ?6,"
                    " updated_at = ?7, last_login_at = ?8 WHERE user_id = ?1",
                    {user.user_id(), user.company_id(), user.name(), user.email(), domain::to_string(user.role()),
                     domain::to_string(user.status()), user.updated_at(), user.last_login_at()});
                // user_id is the primary key, so the count is 1 or 0.
                if (users != 1) throw ValueError("Platform user update failed.");
                // The password hash, the super-administrator flag, the creation time and the last
                // login stay as stored: a login recorded after the caller read the account survives.
                int accounts = sqlite::execute_with(
                    c,
                    "UPDATE auth_accounts SET platform_user_id = ?2, company_id = ?3, email = ?4, display_name = ?5,"
                    " role = ?6, status = ?7, updated_at = ?8 WHERE account_id = ?1",
                    {account.account_id(), account.platform_user_id(), account.company_id(), account.email(),
                     account.display_name(), domain::to_string(account.role()), domain::to_string(account.status()),
                     account.updated_at()});
                // The employee row has already been changed at this point. Throwing inside the
                // unit of work keeps that change from being committed without the account's.
                if (accounts != 1) throw ValueError("Authentication account update failed.");
            });
        });
}

}  // namespace quorvel::infrastructure
