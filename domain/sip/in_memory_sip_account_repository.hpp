#pragma once

#include "domain/shared/in_memory_records.hpp"
#include "domain/sip/sip_account_repository.hpp"

namespace quorvel::domain {

// The in-memory twin of the SQLite repository, with the same uniqueness rules and messages (it does
// not know companies or providers, so it cannot refuse an unknown one). Safe to share between
// threads.
class InMemorySipAccountRepository final : public SipAccountRepository {
public:
    void add(const SipAccount& account) override;
    // Like the database, keeps the stored creation time.
    void update(const SipAccount& account) override;
    std::optional<SipAccount> get_by_id(const Uuid& account_id) const override;
    std::optional<SipAccount> get_by_name(const Uuid& company_id, const Uuid& provider_id,
                                          std::string_view name) const override;
    std::optional<SipAccount> get_by_username(const Uuid& company_id, const Uuid& provider_id,
                                              std::string_view username) const override;
    std::vector<SipAccount> list_all(const std::optional<Uuid>& company_id = std::nullopt,
                                     const std::optional<Uuid>& provider_id = std::nullopt) const override;
    std::size_t count(const std::optional<Uuid>& company_id = std::nullopt,
                      const std::optional<Uuid>& provider_id = std::nullopt) const override;

private:
    InMemoryRecords<SipAccount> accounts_;
};

}  // namespace quorvel::domain
