#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>

#include "domain/sip/sip_provider_repository.hpp"
#include "infrastructure/sqlite/database.hpp"

namespace quorvel::infrastructure {

// SIP providers in the table sip_providers of the server's database file. A provider's name is
// unique within its company by its normalised form, which is stored beside it. Each operation opens
// a connection of its own and runs wholly under the instance's lock.
class SQLiteSipProviderRepository final : public domain::SipProviderRepository {
public:
    // Resolves the path, creates its directory, the table and its indexes if they are missing, and
    // adds the columns that files of an older version lack.
    explicit SQLiteSipProviderRepository(const std::filesystem::path& database_path,
                                         std::chrono::milliseconds busy_timeout = sqlite::DEFAULT_BUSY_TIMEOUT);

    const std::filesystem::path& database_path() const { return db_.path(); }

    void add(const domain::SipProvider& provider) override;
    void update(const domain::SipProvider& provider) override;
    std::optional<domain::SipProvider> get_by_id(const Uuid& provider_id) const override;
    // A blank name is a ValueError rather than an absent result.
    std::optional<domain::SipProvider> get_by_name(const Uuid& company_id, std::string_view name) const override;
    std::vector<domain::SipProvider> list_all(const std::optional<Uuid>& company_id = std::nullopt) const override;
    std::size_t count(const std::optional<Uuid>& company_id = std::nullopt) const override;

private:
    sqlite::Database db_;
    mutable std::recursive_mutex mutex_;
};

}  // namespace quorvel::infrastructure
