#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>

#include "domain/auth/auth_account_repository.hpp"
#include "infrastructure/sqlite/database.hpp"

namespace quorvel::infrastructure {

// Login accounts in the table auth_accounts of the server's database file. Each operation opens a
// connection of its own and runs wholly under the instance's lock.
class SQLiteAuthAccountRepository final : public domain::AuthAccountRepository {
public:
    // Resolves the path, creates its directory and the table with its indexes if they are missing.
    explicit SQLiteAuthAccountRepository(const std::filesystem::path& database_path,
                                         std::chrono::milliseconds busy_timeout = sqlite::DEFAULT_BUSY_TIMEOUT);

    const std::filesystem::path& database_path() const { return db_.path(); }

    void add(const domain::AuthAccount& account) override;
    void update(const domain::AuthAccount& account) override;
    void record_login(const domain::AuthAccount& account) override;
    std::optional<domain::AuthAccount> get_by_id(const Uuid& account_id) const override;
    std::optional<domain::AuthAccount> get_by_email(std::string_view email) const override;
    std::optional<domain::AuthAccount> get_by_platform_user_id(const Uuid& platform_user_id) const override;
    std::size_t count() const override;

private:
    sqlite::Database db_;
    mutable std::recursive_mutex mutex_;
};

}  // namespace quorvel::infrastructure
