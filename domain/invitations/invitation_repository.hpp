#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "common/uuid.hpp"
#include "domain/invitations/invitation.hpp"

namespace quorvel::domain {

// Storage of invitations. At most one invitation of a company and e-mail address is pending.
class InvitationRepository {
public:
    virtual ~InvitationRepository() = default;

    virtual void add(const Invitation& invitation) = 0;
    // Finds the stored invitation by its id; a missing one is a NotFoundError.
    virtual void update(const Invitation& invitation) = 0;
    // Stores the changed state only while the stored invitation is still pending and tells whether
    // it did, so that a cancel or an expiry never overwrites an invitation that was accepted (or
    // otherwise ended) after it was read. A missing one is a NotFoundError.
    virtual bool update_if_pending(const Invitation& invitation) = 0;
    virtual std::optional<Invitation> get_by_id(const Uuid& invitation_id) const = 0;
    virtual std::optional<Invitation> get_by_token_hash(std::string_view token_hash) const = 0;
    // The pending one by status; whether its time has run out is left to the caller.
    virtual std::optional<Invitation> get_pending_by_email(const Uuid& company_id, std::string_view email) const = 0;
    // Newest first.
    virtual std::vector<Invitation> list_company(const Uuid& company_id) const = 0;
    virtual std::size_t count(const std::optional<Uuid>& company_id = std::nullopt) const = 0;
};

}  // namespace quorvel::domain
