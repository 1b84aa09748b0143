#pragma once

#include "domain/shared/in_memory_records.hpp"
#include "domain/sip/sip_provider_repository.hpp"

namespace quorvel::domain {

// The in-memory twin of the SQLite repository, with the same uniqueness rules and messages. Safe to
// share between threads.
class InMemorySipProviderRepository final : public SipProviderRepository {
public:
    void add(const SipProvider& provider) override;
    // Like the database, keeps the stored creation time.
    void update(const SipProvider& provider) override;
    std::optional<SipProvider> get_by_id(const Uuid& provider_id) const override;
    std::optional<SipProvider> get_by_name(const Uuid& company_id, std::string_view name) const override;
    std::vector<SipProvider> list_all(const std::optional<Uuid>& company_id = std::nullopt) const override;
    std::size_t count(const std::optional<Uuid>& company_id = std::nullopt) const override;

private:
    InMemoryRecords<SipProvider> providers_;
};

}  // namespace quorvel::domain
