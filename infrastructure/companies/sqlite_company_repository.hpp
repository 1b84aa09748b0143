#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>

#include "domain/companies/company_repository.hpp"
#include "infrastructure/sqlite/database.hpp"

namespace quorvel::infrastructure {

// Companies in the table companies of the server's database file. Each operation opens a
// connection of its own and runs wholly under the instance's lock.
class SQLiteCompanyRepository final : public domain::CompanyRepository {
public:
    // Resolves the path, creates its directory and the table with its index if they are missing.
    explicit SQLiteCompanyRepository(const std::filesystem::path& database_path,
                                     std::chrono::milliseconds busy_timeout = sqlite::DEFAULT_BUSY_TIMEOUT);

    const std::filesystem::path& database_path() const { return db_.path(); }

    void add(const domain::Company& company) override;
    void update(const domain::Company& company) override;
    std::optional<domain::Company> get_by_id(const Uuid& company_id) const override;
    std::optional<domain::Company> get_by_email(std::string_view email) const override;
    std::vector<domain::Company> list_all() const override;
    std::size_t count() const override;

private:
    sqlite::Database db_;
    mutable std::recursive_mutex mutex_;
};

}  // namespace quorvel::infrastructure
