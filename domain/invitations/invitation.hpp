#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "domain/auth/auth_account_role.hpp"
#include "domain/invitations/invitation_status.hpp"

namespace quorvel::domain {

// Normalises a token digest (stripped, lower-cased) and requires exactly 64 hexadecimal digits;
// throws ValueError otherwise. Shared by the record and the look-up by digest.
std::string normalize_token_hash(std::string_view token_hash);

// An invitation into a company for one e-mail address and role. It holds only the SHA-256 digest of
// its one-time token; the token itself is shown once, when the invitation is made, and never kept.
class Invitation {
public:
    static constexpr int DEFAULT_LIFETIME_HOURS = 72;
    static constexpr int MAXIMUM_LIFETIME_HOURS = 720;

    struct Fields {
        Uuid invitation_id;
        Uuid company_id;
        Uuid created_by_account_id;
        std::string email;
        AuthAccountRole role = AuthAccountRole::OPERATOR;
        std::string token_hash;
        InvitationStatus status = InvitationStatus::PENDING;
        Instant created_at{};
        Instant updated_at{};
        Instant expires_at{};
        std::optional<Instant> accepted_at;
        std::optional<Instant> cancelled_at;

        bool operator==(const Fields&) const = default;
    };

    // Takes a stored invitation as it is; only create applies the rules.
    explicit Invitation(Fields fields) : f_(std::move(fields)) {}

    static Invitation create(const Uuid& company_id, const Uuid& created_by_account_id, std::string_view email,
                             AuthAccountRole role, std::string_view token_hash,
                             int lifetime_hours = DEFAULT_LIFETIME_HOURS,
                             const WallClock& clock = SystemWallClock::instance());

    Invitation accept(const WallClock& clock = SystemWallClock::instance()) const;
    // Does not look at the expiry time.
    Invitation cancel(const WallClock& clock = SystemWallClock::instance()) const;
    // Does not look at the time either: callers decide by is_expired. A final invitation comes back
    // unchanged.
    Invitation expire(const WallClock& clock = SystemWallClock::instance()) const;

    // From the instant expires_at on, whatever the status.
    bool is_expired(const WallClock& clock = SystemWallClock::instance()) const;
    // Usable now: pending and not yet expired.
    bool is_pending(const WallClock& clock = SystemWallClock::instance()) const;

    const Fields& fields() const { return f_; }
    const Uuid& invitation_id() const { return f_.invitation_id; }
    const Uuid& company_id() const { return f_.company_id; }
    const Uuid& created_by_account_id() const { return f_.created_by_account_id; }
    const std::string& email() const { return f_.email; }
    AuthAccountRole role() const { return f_.role; }
    const std::string& token_hash() const { return f_.token_hash; }
    InvitationStatus status() const { return f_.status; }
    Instant created_at() const { return f_.created_at; }
    Instant updated_at() const { return f_.updated_at; }
    Instant expires_at() const { return f_.expires_at; }
    const std::optional<Instant>& accepted_at() const { return f_.accepted_at; }
    const std::optional<Instant>& cancelled_at() const { return f_.cancelled_at; }

    bool operator==(const Invitation&) const = default;

private:
    void require_pending() const;
    // Leaves pending for a final status; only that status's own time is set.
    Invitation finished(InvitationStatus status, Instant now) const;

    Fields f_;
};

// The token digest is left out of the printed form.
std::ostream& operator<<(std::ostream& out, const Invitation& invitation);

}  // namespace quorvel::domain
