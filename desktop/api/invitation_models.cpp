/*
 * Builds an invitation record from one JSON object, with the reader method chosen for each field
 * deciding whether its absence is tolerated.
 */
#include "desktop/api/invitation_models.hpp"

#include "desktop/api/payload_reader.hpp"

namespace quorvel::desktop {

// The acceptance and cancellation times may be absent. Both verdict flags fall back to false, so a
// reply without "is_pending" gives an invitation that does not count as cancellable.
InvitationDto InvitationDto::from_dict(const Json& payload) {
    const PayloadReader r(payload);
    return InvitationDto{
        .invitation_id = r.uuid("invitation_id"),
        .company_id = r.uuid("company_id"),
        .created_by_account_id = r.uuid("created_by_account_id"),
        .email = r.text("email"),
        .role = r.enumeration<PlatformUserRole>("role"),
        .status = r.enumeration<InvitationStatus>("status"),
        .created_at = r.time("created_at"),
        .updated_at = r.time("updated_at"),
        .expires_at = r.time("expires_at"),
        .accepted_at = r.optional_time("accepted_at"),
        .cancelled_at = r.optional_time("cancelled_at"),
        .is_expired = r.flag_or("is_expired", false),
        .is_pending = r.flag_or("is_pending", false),
    };
}

}  // namespace quorvel::desktop
