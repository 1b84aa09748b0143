/*
 * Stores and looks up employees in the platform_users table of an SQLite database. The constructor
 * creates the schema, so the other methods can rely on the table. Each method holds the mutex for
 * its whole database call, and rows become records through the shared from_row.
 */
#include "infrastructure/platform_users/sqlite_platform_user_repository.hpp"

#include "domain/auth/email_address.hpp"
#include "infrastructure/platform_users/platform_users_table.hpp"
#include "infrastructure/sqlite/queries.hpp"

namespace quorvel::infrastructure {

using domain::PlatformUser;
namespace table = platform_users_table;

SQLitePlatformUserRepository::SQLitePlatformUserRepository(const std::filesystem::path& database_path,
                                                           std::chrono::milliseconds busy_timeout)
    : db_(sqlite::open_resolved_database(database_path, busy_timeout)) {
    std::lock_guard lock(mutex_);
    // The schema uses IF NOT EXISTS throughout, so opening a database that already has the table
    // keeps its rows.
    sqlite::set_up_schema(db_, [](sqlite::Connection& c) { c.execute(table::CREATE_SCHEMA); });
}

// A duplicate user_id or email and an unknown company all violate constraints of the table and
// share this one message.
void SQLitePlatformUserRepository::add(const PlatformUser& user) {
    std::lock_guard lock(mutex_);
    sqlite::write(db_, "Platform user already exists or company does not exist.",
                  [&](sqlite::Connection& c) { table::insert(c, user); });
}

// Overwrites every column except user_id and created_at. This touches the employee row alone; the
// login account's copies of name, email, role and status are not changed here.
void SQLitePlatformUserRepository::update(const PlatformUser& u) {
    std::lock_guard lock(mutex_);
    int changed = sqlite::write_one(db_,
                                    "UPDATE platform_users SET company_id = ?2, name = ?3, email = ?4, role = ?5,"
                                    " status = ?6, updated_at = ?7, last_login_at = ?8 WHERE user_id = ?1",
                                    {u.user_id(), u.company_id(), u.name(), u.email(), domain::to_string(u.role()),
                                     domain::to_string(u.status()), u.updated_at(), u.last_login_at()},
                                    "Platform user email already exists or company does not exist.");
    // No row matched the user_id. An update with unchanged values still counts its row, so it does
    // not end up here.
    if (changed == 0) throw ValueError("Platform user was not found.");
}

std::optional<PlatformUser> SQLitePlatformUserRepository::get_by_id(const Uuid& user_id) const {
    std::lock_guard lock(mutex_);
    return sqlite::query_first(db_,
                               "SELECT " QUORVEL_PLATFORM_USER_COLUMNS " FROM platform_users WHERE user_id = ?1 LIMIT 1",
                               {user_id}, table::from_row);
}

// The column is compared by exact equality, so the address is normalized before it is looked up.
// Input that normalizes to nothing gives nullopt without a query.
std::optional<PlatformUser> SQLitePlatformUserRepository::get_by_email(std::string_view email) const {
    std::lock_guard lock(mutex_);
    auto normalized = domain::normalize_email_address(email);
    if (normalized.empty()) return std::nullopt;
    return sqlite::query_first(db_,
                               "SELECT " QUORVEL_PLATFORM_USER_COLUMNS " FROM platform_users WHERE email = ?1 LIMIT 1",
                               {normalized}, table::from_row);
}

// With a company_id the first statement runs with it bound to ?1; without one the second lists all
// companies' employees. Both sort by created_at, descending.
std::vector<PlatformUser> SQLitePlatformUserRepository::list_all(const std::optional<Uuid>& company_id) const {
    std::lock_guard lock(mutex_);
    return sqlite::query_all_by(
        db_, company_id,
        "SELECT " QUORVEL_PLATFORM_USER_COLUMNS " FROM platform_users WHERE company_id = ?1 ORDER BY created_at DESC",
        "SELECT " QUORVEL_PLATFORM_USER_COLUMNS " FROM platform_users ORDER BY created_at DESC", table::from_row);
}

// Chooses between its two statements as list_all does, but counts in SQL, so no records are built.
std::size_t SQLitePlatformUserRepository::count(const std::optional<Uuid>& company_id) const {
    std::lock_guard lock(mutex_);
    return sqlite::query_count_by(db_, company_id, "SELECT COUNT(*) AS count FROM platform_users WHERE company_id = ?1",
                                  "SELECT COUNT(*) AS count FROM platform_users");
}

}  // namespace quorvel::infrastructure
