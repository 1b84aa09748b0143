#pragma once

#include <filesystem>
#include <mutex>

#include "application/company_registration/company_registration_unit_of_work.hpp"
#include "infrastructure/sqlite/database.hpp"

namespace quorvel::infrastructure {

// Stores a company sign-up (the company, its first administrator and that administrator's login
// account) in one immediate write transaction: all three rows or none. It creates no table; the
// company, employee and login-account repositories, built before it, have made them.
class SQLiteCompanyRegistrationUnitOfWork final : public application::CompanyRegistrationUnitOfWork {
public:
    static constexpr double DEFAULT_TIMEOUT_SECONDS = 15.0;

    // Switches the database file to write-ahead logging, which stays with the file for every later
    // connection. `timeout_seconds` is how long a sign-up waits for another writer's lock.
    explicit SQLiteCompanyRegistrationUnitOfWork(const std::filesystem::path& database_path,
                                                 double timeout_seconds = DEFAULT_TIMEOUT_SECONDS);

    const std::filesystem::path& database_path() const { return db_.path(); }
    double timeout_seconds() const { return timeout_seconds_; }

    void register_company(const domain::Company& company, const domain::PlatformUser& administrator,
                          const domain::AuthAccount& account) override;

private:
    double timeout_seconds_;
    sqlite::Database db_;
    std::recursive_mutex mutex_;
};

}  // namespace quorvel::infrastructure
