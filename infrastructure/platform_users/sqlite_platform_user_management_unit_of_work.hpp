#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>

#include "application/platform_users/platform_user_management_unit_of_work.hpp"
#include "infrastructure/sqlite/database.hpp"

namespace quorvel::infrastructure {

// Saves a changed employee together with its changed login account in one immediate transaction.
// It creates no table: the employee and login-account repositories, built before it, have made them.
class SQLitePlatformUserManagementUnitOfWork final : public application::PlatformUserManagementUnitOfWork {
public:
    explicit SQLitePlatformUserManagementUnitOfWork(const std::filesystem::path& database_path,
                                                    std::chrono::milliseconds busy_timeout = sqlite::DEFAULT_BUSY_TIMEOUT);

    const std::filesystem::path& database_path() const { return db_.path(); }

    void save(const domain::PlatformUser& user, const domain::AuthAccount& account) override;

private:
    sqlite::Database db_;
    std::recursive_mutex mutex_;
};

}  // namespace quorvel::infrastructure
