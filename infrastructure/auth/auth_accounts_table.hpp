#pragma once

#include "domain/auth/auth_account.hpp"
#include "infrastructure/sqlite/connection.hpp"

// The table auth_accounts: its schema, its row form and the one INSERT that the login-account
// repository and the sign-up units of work share.
namespace quorvel::infrastructure::auth_accounts_table {

inline constexpr sqlite::Sql CREATE_SCHEMA =
    "CREATE TABLE IF NOT EXISTS auth_accounts ("
    " account_id TEXT PRIMARY KEY,"
    " platform_user_id TEXT UNIQUE,"
    " company_id TEXT,"
    " email TEXT NOT NULL UNIQUE,"
    " display_name TEXT NOT NULL,"
    " password_hash TEXT NOT NULL,"
    " role TEXT NOT NULL,"
    " status TEXT NOT NULL,"
    " is_super_admin INTEGER NOT NULL,"
    " created_at TEXT NOT NULL,"
    " updated_at TEXT NOT NULL,"
    " last_login_at TEXT"
    ");"
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_auth_accounts_email ON auth_accounts (email);"
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_auth_accounts_platform_user_id ON auth_accounts (platform_user_id);"
    "CREATE INDEX IF NOT EXISTS idx_auth_accounts_company_id ON auth_accounts (company_id);";

// Every column in table order, for SELECTs.
#define QUORVEL_AUTH_ACCOUNT_COLUMNS                                                                     \
    "account_id, platform_user_id, company_id, email, display_name, password_hash, role, status, " \
    "is_super_admin, created_at, updated_at, last_login_at"

// Inserts all twelve columns in table order.
void insert(sqlite::Connection& connection, const domain::AuthAccount& account);

// A row rebuilt field by field, without the record's rules.
domain::AuthAccount from_row(const sqlite::Row& row);

}  // namespace quorvel::infrastructure::auth_accounts_table
