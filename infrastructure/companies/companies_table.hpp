#pragma once

#include "domain/companies/company.hpp"
#include "infrastructure/sqlite/connection.hpp"

// The table companies: its schema, its row form and the INSERT that the company repository and the
// company sign-up share.
namespace quorvel::infrastructure::companies_table {

inline constexpr sqlite::Sql CREATE_SCHEMA =
    "CREATE TABLE IF NOT EXISTS companies ("
    " company_id TEXT PRIMARY KEY,"
    " name TEXT NOT NULL,"
    " legal_name TEXT,"
    " email TEXT NOT NULL UNIQUE,"
    " status TEXT NOT NULL,"
    " license_type TEXT NOT NULL,"
    " created_at TEXT NOT NULL,"
    " updated_at TEXT NOT NULL"
    ");"
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_companies_email ON companies (email);";

#define QUORVEL_COMPANY_COLUMNS "company_id, name, legal_name, email, status, license_type, created_at, updated_at"

// Inserts all eight columns in table order.
void insert(sqlite::Connection& connection, const domain::Company& company);

// A row rebuilt field by field, without the record's rules.
domain::Company from_row(const sqlite::Row& row);

}  // namespace quorvel::infrastructure::companies_table
