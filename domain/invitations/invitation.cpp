/*
 * Builds invitations and moves them through their life. The create factory checks and normalises
 * its input and yields a pending record; accept, cancel and expire are const and return a new
 * record, leaving the old one as it was. A caller therefore has to store the returned value for a
 * change to last. The status changes go through finished, which keeps status and time stamps in
 * step.
 */
#include "domain/invitations/invitation.hpp"

#include <chrono>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "domain/auth/email_address.hpp"
#include "domain/shared/record_printer.hpp"

namespace quorvel::domain {

namespace {

constexpr EmailAddressMessages kEmailMessages{"Invitation email cannot be empty.", "Invitation email must be valid."};

bool is_lower_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

}  // namespace

// Surrounding space and upper case are forgiven, so two spellings of one digest give the same text
// and can be compared as plain strings.
std::string normalize_token_hash(std::string_view token_hash) {
    std::string normalized = text::lower(text::strip(token_hash));
    if (text::length(normalized) != 64) throw ValueError("token_hash must be a SHA-256 hexadecimal digest.");
    // The length test alone would let through 64 characters of any text. Bytes outside 0-9 and a-f
    // fail here, non-ASCII ones included.
    for (char c : normalized) {
        if (!is_lower_hex_digit(c)) throw ValueError("token_hash must contain only hexadecimal characters.");
    }
    return normalized;
}

Invitation Invitation::create(const Uuid& company_id, const Uuid& created_by_account_id, std::string_view email,
                              AuthAccountRole role, std::string_view token_hash, int lifetime_hours,
                              const WallClock& clock) {
    if (role == AuthAccountRole::SUPER_ADMINISTRATOR) {
        throw ValueError("Invitation cannot grant the super_administrator role.");
    }
    // The accepted range is 1 to 720 hours, both ends included.
    if (lifetime_hours < 1) throw ValueError("lifetime_hours must be greater than zero.");
    if (lifetime_hours > MAXIMUM_LIFETIME_HOURS) throw ValueError("Invitation lifetime cannot exceed 720 hours.");
    std::string normalized_email = require_email_address(email, kEmailMessages);
    std::string normalized_hash = normalize_token_hash(token_hash);
    // Read once, so that created_at and updated_at are equal and expires_at is an exact distance
    // from them: with 72 hours, an invitation made on the 1st at 10:00 expires on the 4th at
    // 10:00.
    const Instant now = clock.now();
    return Invitation(Fields{
        .invitation_id = Uuid::random_v4(),
        .company_id = company_id,
        .created_by_account_id = created_by_account_id,
        .email = std::move(normalized_email),
        .role = role,
        .token_hash = std::move(normalized_hash),
        .status = InvitationStatus::PENDING,
        .created_at = now,
        .updated_at = now,
        .expires_at = now + std::chrono::hours(lifetime_hours),
        .accepted_at = std::nullopt,
        .cancelled_at = std::nullopt,
    });
}

void Invitation::require_pending() const {
    if (f_.status != InvitationStatus::PENDING) throw ValueError("Invitation is not pending.");
}

Invitation Invitation::finished(InvitationStatus status, Instant now) const {
    Fields next = f_;
    next.status = status;
    next.updated_at = now;
    // Both times are set anew from the target status, so at most one is present; for EXPIRED both
    // stay empty and updated_at alone tells when it ended.
    next.accepted_at = status == InvitationStatus::ACCEPTED ? std::optional<Instant>(now) : std::nullopt;
    next.cancelled_at = status == InvitationStatus::CANCELLED ? std::optional<Instant>(now) : std::nullopt;
    return Invitation(std::move(next));
}

Invitation Invitation::accept(const WallClock& clock) const {
    require_pending();
    // The same instant serves the expiry test and the stamp, so accepted_at is always earlier than
    // expires_at.
    const Instant now = clock.now();
    if (now >= f_.expires_at) throw ValueError("Invitation has expired.");
    return finished(InvitationStatus::ACCEPTED, now);
}

Invitation Invitation::cancel(const WallClock& clock) const {
    require_pending();
    return finished(InvitationStatus::CANCELLED, clock.now());
}

Invitation Invitation::expire(const WallClock& clock) const {
    if (f_.status != InvitationStatus::PENDING) return *this;
    return finished(InvitationStatus::EXPIRED, clock.now());
}

bool Invitation::is_expired(const WallClock& clock) const {
    return clock.now() >= f_.expires_at;
}

bool Invitation::is_pending(const WallClock& clock) const {
    // The stored status stays PENDING after the time has run out until expire is called and its
    // result stored, hence the second test.
    return f_.status == InvitationStatus::PENDING && !is_expired(clock);
}

std::ostream& operator<<(std::ostream& out, const Invitation& invitation) {
    RecordPrinter(out, "Invitation")
        .field("invitation_id", invitation.invitation_id())
        .field("company_id", invitation.company_id())
        .field("created_by_account_id", invitation.created_by_account_id())
        .field("email", invitation.email())
        .field("role", invitation.role())
        .field("status", invitation.status())
        .field("created_at", invitation.created_at())
        .field("updated_at", invitation.updated_at())
        .field("expires_at", invitation.expires_at())
        .field("accepted_at", invitation.accepted_at())
        .field("cancelled_at", invitation.cancelled_at());
    return out;
}

}  // namespace quorvel::domain
