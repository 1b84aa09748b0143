#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>

#include "domain/sip/sip_account_repository.hpp"
#include "infrastructure/sqlite/database.hpp"

namespace quorvel::infrastructure {

// SIP accounts in the table sip_accounts of the server's database file. Only the ciphertext of a
// secret is stored. An account needs a stored company and provider (foreign keys); deleting a
// provider deletes its accounts. Each operation opens a connection of its own and runs wholly under
// the instance's lock.
class SQLiteSipAccountRepository final : public domain::SipAccountRepository {
public:
    // Resolves the path, creates its directory, the table and its indexes if they are missing, and
    // adds the registration-intent column that files of an older version lack.
    explicit SQLiteSipAccountRepository(const std::filesystem::path& database_path,
                                        std::chrono::milliseconds busy_timeout = sqlite::DEFAULT_BUSY_TIMEOUT);

    const std::filesystem::path& database_path() const { return db_.path(); }

    void add(const domain::SipAccount& account) override;
    void update(const domain::SipAccount& account) override;
    std::optional<domain::SipAccount> get_by_id(const Uuid& account_id) const override;
    // The name is trimmed (a blank one is a ValueError) and compared without regard to ASCII case.
    std::optional<domain::SipAccount> get_by_name(const Uuid& company_id, const Uuid& provider_id,
                                                  std::string_view name) const override;
    // The user name is trimmed (a blank one is a ValueError) and compared exactly.
    std::optional<domain::SipAccount> get_by_username(const Uuid& company_id, const Uuid& provider_id,
                                                      std::string_view username) const override;
    std::vector<domain::SipAccount> list_all(const std::optional<Uuid>& company_id = std::nullopt,
                                             const std::optional<Uuid>& provider_id = std::nullopt) const override;
    std::size_t count(const std::optional<Uuid>& company_id = std::nullopt,
                      const std::optional<Uuid>& provider_id = std::nullopt) const override;

private:
    sqlite::Database db_;
    mutable std::recursive_mutex mutex_;
};

}  // namespace quorvel::infrastructure
