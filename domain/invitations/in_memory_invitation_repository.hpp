#pragma once

#include "domain/invitations/invitation_repository.hpp"
#include "domain/shared/in_memory_records.hpp"

namespace quorvel::domain {

// The in-memory twin of the SQLite repository, with the same constraints and messages: unique ids
// and digests, one pending invitation per company and address, never the super administrator's
// role. Safe to share between threads.
class InMemoryInvitationRepository final : public InvitationRepository {
public:
    void add(const Invitation& invitation) override;
    void update(const Invitation& invitation) override;
    bool update_if_pending(const Invitation& invitation) override;
    std::optional<Invitation> get_by_id(const Uuid& invitation_id) const override;
    std::optional<Invitation> get_by_token_hash(std::string_view token_hash) const override;
    std::optional<Invitation> get_pending_by_email(const Uuid& company_id, std::string_view email) const override;
    std::vector<Invitation> list_company(const Uuid& company_id) const override;
    std::size_t count(const std::optional<Uuid>& company_id = std::nullopt) const override;

private:
    InMemoryRecords<Invitation> invitations_;
};

}  // namespace quorvel::domain
