/*
 * Turns a login account into a row of auth_accounts and back. Writing works by position, so a
 * change to the column macro must be matched in the placeholders and in the bound values. Reading
 * works by column name, so its order is free but each named column must be selected.
 */
#include "infrastructure/auth/auth_accounts_table.hpp"

#include "infrastructure/sqlite/codec.hpp"

namespace quorvel::infrastructure::auth_accounts_table {

using domain::AuthAccount;

// ?1 receives account_id and ?12 last_login_at, in the macro's order. Nearly all columns are TEXT,
// so two swapped values would be stored without an SQL error.
void insert(sqlite::Connection& connection, const AuthAccount& a) {
    connection
        .prepare("INSERT INTO auth_accounts (" QUORVEL_AUTH_ACCOUNT_COLUMNS
                 ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)")
        .bind_all({a.account_id(), a.platform_user_id(), a.company_id(), a.email(), a.display_name(),
                   a.password_hash(), domain::to_string(a.role()), domain::to_string(a.status()), a.is_super_admin(),
                   a.created_at(), a.updated_at(), a.last_login_at()})
        .run();
}

AuthAccount from_row(const sqlite::Row& row) {
    // The three columns read through optional helpers are exactly those that the schema lets be
    // NULL.
    return AuthAccount(AuthAccount::Fields{
        .account_id = sqlite::read_uuid(row, "account_id"),
        .platform_user_id = sqlite::read_optional_uuid(row, "platform_user_id"),
        .company_id = sqlite::read_optional_uuid(row, "company_id"),
        .email = row.text("email"),
        .display_name = row.text("display_name"),
        .password_hash = row.text("password_hash"),
        .role = domain::enum_from_value<domain::AuthAccountRole>(row.text("role")),
        .status = domain::enum_from_value<domain::AuthAccountStatus>(row.text("status")),
        .is_super_admin = sqlite::read_flag(row, "is_super_admin"),
        .created_at = sqlite::read_instant(row, "created_at"),
        .updated_at = sqlite::read_instant(row, "updated_at"),
        .last_login_at = sqlite::read_optional_instant(row, "last_login_at"),
    });
}

}  // namespace quorvel::infrastructure::auth_accounts_table
