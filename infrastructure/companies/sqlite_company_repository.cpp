/*
 * Stores companies in SQLite, one row each, and looks them up by id or email address. Each method
 * holds the mutex for its whole database access, so threads sharing one repository take turns on
 * the connection. Statements and row conversion rest on the shared column list and from_row of
 * companies_table, which keeps the reads here in step with its INSERT.
 */
#include "infrastructure/companies/sqlite_company_repository.hpp"

#include "domain/auth/email_address.hpp"
#include "infrastructure/companies/companies_table.hpp"
#include "infrastructure/sqlite/queries.hpp"

namespace quorvel::infrastructure {

using domain::Company;
namespace table = companies_table;

SQLiteCompanyRepository::SQLiteCompanyRepository(const std::filesystem::path& database_path,
                                                 std::chrono::milliseconds busy_timeout)
    : db_(sqlite::open_resolved_database(database_path, busy_timeout)) {
    std::lock_guard lock(mutex_);
    sqlite::set_up_schema(db_, [](sqlite::Connection& c) { c.execute(table::CREATE_SCHEMA); });
}

void SQLiteCompanyRepository::add(const Company& company) {
    std::lock_guard lock(mutex_);
    // The table refuses a repeated company_id as well as a repeated email, so the message names
    // neither.
    sqlite::write(db_, "Company already exists.", [&](sqlite::Connection& c) { table::insert(c, company); });
}

void SQLiteCompanyRepository::update(const Company& c) {
    std::lock_guard lock(mutex_);
    // created_at is fixed for a company's life and is never rewritten.
    int changed = sqlite::write_one(db_,
                                    "UPDATE companies SET name = ?2, legal_name = ?3, email = ?4, status = ?5,"
                                    " license_type = ?6, updated_at = ?7 WHERE company_id = ?1",
                                    {c.company_id(), c.name(), c.legal_name(), c.email(), domain::to_string(c.status()),
                                     domain::to_string(c.license_type()), c.updated_at()},
                                    "Company email already exists.");
    // A WHERE that matches no row is not an error to SQLite; only the count of changed rows shows
    // that the id is unknown.
    if (changed == 0) throw ValueError("Company was not found.");
}

std::optional<Company> SQLiteCompanyRepository::get_by_id(const Uuid& company_id) const {
    std::lock_guard lock(mutex_);
    return sqlite::query_first(db_, "SELECT " QUORVEL_COMPANY_COLUMNS " FROM companies WHERE company_id = ?1 LIMIT 1",
                               {company_id}, table::from_row);
}

// The address is normalized before the lookup, and the comparison is exact, so a company is found
// only if its email was stored in that same normalized form.
std::optional<Company> SQLiteCompanyRepository::get_by_email(std::string_view email) const {
    std::lock_guard lock(mutex_);
    // A blank address is looked up as well; no stored company has an empty one.
    return sqlite::query_first(db_, "SELECT " QUORVEL_COMPANY_COLUMNS " FROM companies WHERE email = ?1 LIMIT 1",
                               {domain::normalize_email_address(email)}, table::from_row);
}

std::vector<Company> SQLiteCompanyRepository::list_all() const {
    std::lock_guard lock(mutex_);
    // created_at is a TEXT column, so newest first relies on its written form sorting in time
    // order.
    return sqlite::query_all(db_, "SELECT " QUORVEL_COMPANY_COLUMNS " FROM companies ORDER BY created_at DESC", {},
                             table::from_row);
}

std::size_t SQLiteCompanyRepository::count() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(sqlite::query_count(db_, "SELECT COUNT(*) AS count FROM companies", {}));
}

}  // namespace quorvel::infrastructure
