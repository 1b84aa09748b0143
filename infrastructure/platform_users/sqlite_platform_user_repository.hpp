#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>

#include "domain/platform_users/platform_user_repository.hpp"
#include "infrastructure/sqlite/database.hpp"

namespace quorvel::infrastructure {

// Employees in the table platform_users of the server's database file. An employee can be stored
// only for a stored company (foreign key). Each operation opens a connection of its own and runs
// wholly under the instance's lock.
class SQLitePlatformUserRepository final : public domain::PlatformUserRepository {
public:
    // Resolves the path, creates its directory and the table with its indexes if they are missing.
    explicit SQLitePlatformUserRepository(const std::filesystem::path& database_path,
                                          std::chrono::milliseconds busy_timeout = sqlite::DEFAULT_BUSY_TIMEOUT);

    const std::filesystem::path& database_path() const { return db_.path(); }

    void add(const domain::PlatformUser& user) override;
    void update(const domain::PlatformUser& user) override;
    std::optional<domain::PlatformUser> get_by_id(const Uuid& user_id) const override;
    std::optional<domain::PlatformUser> get_by_email(std::string_view email) const override;
    std::vector<domain::PlatformUser> list_all(const std::optional<Uuid>& company_id = std::nullopt) const override;
    std::size_t count(const std::optional<Uuid>& company_id = std::nullopt) const override;

private:
    sqlite::Database db_;
    mutable std::recursive_mutex mutex_;
};

}  // namespace quorvel::infrastructure
