/*
 * Turns a company into a row of the companies table and a row back into a company, with enums
 * stored as their text values.
 */
#include "infrastructure/companies/companies_table.hpp"

#include "infrastructure/sqlite/codec.hpp"

namespace quorvel::infrastructure::companies_table {

using domain::Company;

void insert(sqlite::Connection& connection, const Company& c) {
    // Values are bound by position and must follow the order of QUORVEL_COMPANY_COLUMNS; a new
    // column needs a placeholder and a value here.
    connection.prepare("INSERT INTO companies (" QUORVEL_COMPANY_COLUMNS ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)")
        .bind_all({c.company_id(), c.name(), c.legal_name(), c.email(), domain::to_string(c.status()),
                   domain::to_string(c.license_type()), c.created_at(), c.updated_at()})
        .run();
}

// Fields are read by column name, so the order of a SELECT is free, but it must deliver all eight
// columns.
Company from_row(const sqlite::Row& row) {
    return Company(Company::Fields{
        .company_id = sqlite::read_uuid(row, "company_id"),
        .name = row.text("name"),
        .legal_name = row.optional_text("legal_name"),
        .email = row.text("email"),
        .status = domain::enum_from_value<domain::CompanyStatus>(row.text("status")),
        .license_type = domain::enum_from_value<domain::CompanyLicenseType>(row.text("license_type")),
        .created_at = sqlite::read_instant(row, "created_at"),
        .updated_at = sqlite::read_instant(row, "updated_at"),
    });
}

}  // namespace quorvel::infrastructure::companies_table
