/*
 * Converts between PlatformUser and its row in platform_users: one function binds the record's
 * fields to an INSERT, the other rebuilds the record from a row. Neither takes a lock; the caller
 * supplies the connection.
 */
#include "infrastructure/platform_users/platform_users_table.hpp"

#include "infrastructure/sqlite/codec.hpp"

namespace quorvel::infrastructure::platform_users_table {

using domain::PlatformUser;

// The values must stand in the order of QUORVEL_PLATFORM_USER_COLUMNS, since ?1 to ?9 are matched
// by position alone.
void insert(sqlite::Connection& connection, const PlatformUser& u) {
    connection
        .prepare("INSERT INTO platform_users (" QUORVEL_PLATFORM_USER_COLUMNS
                 ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)")
        .bind_all({u.user_id(), u.company_id(), u.name(), u.email(), domain::to_string(u.role()),
                   domain::to_string(u.status()), u.created_at(), u.updated_at(), u.last_login_at()})
        .run();
}

// Columns are read by name, so a SELECT must return all nine, in whatever order. Only
// last_login_at may be NULL.
PlatformUser from_row(const sqlite::Row& row) {
    return PlatformUser(PlatformUser::Fields{
        .user_id = sqlite::read_uuid(row, "user_id"),
        .company_id = sqlite::read_uuid(row, "company_id"),
        .name = row.text("name"),
        .email = row.text("email"),
        .role = domain::enum_from_value<domain::PlatformUserRole>(row.text("role")),
        .status = domain::enum_from_value<domain::PlatformUserStatus>(row.text("status")),
        .created_at = sqlite::read_instant(row, "created_at"),
        .updated_at = sqlite::read_instant(row, "updated_at"),
        .last_login_at = sqlite::read_optional_instant(row, "last_login_at"),
    });
}

}  // namespace quorvel::infrastructure::platform_users_table
