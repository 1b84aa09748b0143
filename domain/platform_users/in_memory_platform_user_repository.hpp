#pragma once

#include "domain/platform_users/platform_user_repository.hpp"
#include "domain/shared/in_memory_records.hpp"

namespace quorvel::domain {

// The in-memory twin of the SQLite repository, with the same uniqueness rules and messages (it does
// not know companies, so it cannot refuse an unknown one). Safe to share between threads.
class InMemoryPlatformUserRepository final : public PlatformUserRepository {
public:
    void add(const PlatformUser& user) override;
    // Like the database, keeps the stored creation time.
    void update(const PlatformUser& user) override;
    std::optional<PlatformUser> get_by_id(const Uuid& user_id) const override;
    std::optional<PlatformUser> get_by_email(std::string_view email) const override;
    std::vector<PlatformUser> list_all(const std::optional<Uuid>& company_id = std::nullopt) const override;
    std::size_t count(const std::optional<Uuid>& company_id = std::nullopt) const override;

private:
    InMemoryRecords<PlatformUser> users_;
};

}  // namespace quorvel::domain
