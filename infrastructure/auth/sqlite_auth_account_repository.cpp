/*
 * Stores login accounts in SQLite and looks them up by id, email or platform user. Each method
 * that reaches the database takes the instance's mutex first and then passes one statement with
 * its values to the sqlite helpers; rows found come back through from_row. Writes rely on the
 * table's constraints and on the number of changed rows instead of looking the account up
 * beforehand.
 */
#include "infrastructure/auth/sqlite_auth_account_repository.hpp"

#include "domain/auth/email_address.hpp"
#include "infrastructure/auth/auth_accounts_table.hpp"
#include "infrastructure/sqlite/queries.hpp"

namespace quorvel::infrastructure {

using domain::AuthAccount;
namespace table = auth_accounts_table;

namespace {
const std::string ALREADY_EXISTS = "Authentication account already exists.";
const std::string NOT_FOUND = "Authentication account was not found.";
}  // namespace

SQLiteAuthAccountRepository::SQLiteAuthAccountRepository(const std::filesystem::path& database_path,
                                                         std::chrono::milliseconds busy_timeout)
    : db_(sqlite::open_resolved_database(database_path, busy_timeout)) {
    std::lock_guard lock(mutex_);
    // The schema uses IF NOT EXISTS throughout, so it can run at every start. For the same reason,
    // a column added to its text does not reach a table that already exists.
    sqlite::set_up_schema(db_, [](sqlite::Connection& c) { c.execute(table::CREATE_SCHEMA); });
}

void SQLiteAuthAccountRepository::add(const AuthAccount& account) {
    std::lock_guard lock(mutex_);
    // Duplicates of the id, email or platform user id are left to the table's UNIQUE and PRIMARY
    // KEY rules, so no other writer can slip in between a check and the insert.
    sqlite::write(db_, ALREADY_EXISTS, [&](sqlite::Connection& c) { table::insert(c, account); });
}

void SQLiteAuthAccountRepository::update(const AuthAccount& a) {
    std::lock_guard lock(mutex_);
    // Every column except the id is overwritten, so the account passed in must carry the complete
    // record and not just the changed fields. The id stays ?1, which keeps the values in the same
    // order as in insert.
    int changed = sqlite::write_one(
        db_,
        "UPDATE auth_accounts SET platform_user_id = ?2, company_id = ?3, email = ?4, display_name = ?5,"
        " password_hash = ?6, role = ?7, status = ?8, is_super_admin = ?9, created_at = ?10, updated_at = ?11,"
        " last_login_at = ?12 WHERE account_id = ?1",
        {a.account_id(), a.platform_user_id(), a.company_id(), a.email(), a.display_name(), a.password_hash(),
         domain::to_string(a.role()), domain::to_string(a.status()), a.is_super_admin(), a.created_at(),
         a.updated_at(), a.last_login_at()},
        ALREADY_EXISTS);
    // SQLite counts a matched row as changed even if its values stay the same, so zero means that
    // no row has this id.
    if (changed == 0) throw ValueError(NOT_FOUND);
}

// Only three columns are written, so an email, role or status changed since the account was read
// is not put back to its old value.
void SQLiteAuthAccountRepository::record_login(const AuthAccount& a) {
    std::lock_guard lock(mutex_);
    int changed = sqlite::write_one(
        db_, "UPDATE auth_accounts SET password_hash = ?2, updated_at = ?3, last_login_at = ?4 WHERE account_id = ?1",
        {a.account_id(), a.password_hash(), a.updated_at(), a.last_login_at()}, ALREADY_EXISTS);
    if (changed == 0) throw ValueError(NOT_FOUND);
}

std::optional<AuthAccount> SQLiteAuthAccountRepository::get_by_id(const Uuid& account_id) const {
    std::lock_guard lock(mutex_);
    return sqlite::query_first(db_,
                               "SELECT " QUORVEL_AUTH_ACCOUNT_COLUMNS " FROM auth_accounts WHERE account_id = ?1 LIMIT 1",
                               {account_id}, table::from_row);
}

std::optional<AuthAccount> SQLiteAuthAccountRepository::get_by_email(std::string_view email) const {
    std::lock_guard lock(mutex_);
    // The query compares exact text, so the address is brought to its normalized form first and
    // finds only rows stored in that form. Input that normalizes to nothing is answered without a
    // query.
    auto normalized = domain::normalize_email_address(email);
    if (normalized.empty()) return std::nullopt;
    return sqlite::query_first(db_, "SELECT " QUORVEL_AUTH_ACCOUNT_COLUMNS " FROM auth_accounts WHERE email = ?1 LIMIT 1",
                               {normalized}, table::from_row);
}

std::optional<AuthAccount> SQLiteAuthAccountRepository::get_by_platform_user_id(const Uuid& platform_user_id) const {
    std::lock_guard lock(mutex_);
    // Accounts without a platform user hold NULL here, which equals no bound value in SQL, so they
    // are not returned.
    return sqlite::query_first(
        db_, "SELECT " QUORVEL_AUTH_ACCOUNT_COLUMNS " FROM auth_accounts WHERE platform_user_id = ?1 LIMIT 1",
        {platform_user_id}, table::from_row);
}

std::size_t SQLiteAuthAccountRepository::count() const {
    std::lock_guard lock(mutex_);
    // COUNT(*) yields a row even for an empty table, and its value is not negative, so the cast to
    // an unsigned type keeps it.
    return static_cast<std::size_t>(sqlite::query_count(db_, "SELECT COUNT(*) AS count FROM auth_accounts", {}));
}

}  // namespace quorvel::infrastructure
