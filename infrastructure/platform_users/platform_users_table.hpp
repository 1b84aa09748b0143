#pragma once

#include "domain/platform_users/platform_user.hpp"
#include "infrastructure/sqlite/connection.hpp"

// The table platform_users: its schema, its row form and the INSERT that the employee repository
// and the sign-up units of work share.
namespace quorvel::infrastructure::platform_users_table {

inline constexpr sqlite::Sql CREATE_SCHEMA =
    "CREATE TABLE IF NOT EXISTS platform_users ("
    " user_id TEXT PRIMARY KEY,"
    " company_id TEXT NOT NULL,"
    " name TEXT NOT NULL,"
    " email TEXT NOT NULL UNIQUE,"
    " role TEXT NOT NULL,"
    " status TEXT NOT NULL,"
    " created_at TEXT NOT NULL,"
    " updated_at TEXT NOT NULL,"
    " last_login_at TEXT,"
    " FOREIGN KEY (company_id) REFERENCES companies (company_id) ON DELETE RESTRICT"
    ");"
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_platform_users_email ON platform_users (email);"
    "CREATE INDEX IF NOT EXISTS idx_platform_users_company_id ON platform_users (company_id);"
    "CREATE INDEX IF NOT EXISTS idx_platform_users_status ON platform_users (status);";

#define QUORVEL_PLATFORM_USER_COLUMNS \
    "user_id, company_id, name, email, role, status, created_at, updated_at, last_login_at"

// Inserts all nine columns in table order.
void insert(sqlite::Connection& connection, const domain::PlatformUser& user);

// A row rebuilt field by field, without the record's rules.
domain::PlatformUser from_row(const sqlite::Row& row);

}  // namespace quorvel::infrastructure::platform_users_table
