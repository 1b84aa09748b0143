/*
 * Creates platform users and derives changed copies of them; no operation alters the object it is
 * called on, so the caller has to store the result. Name and address pass the same checks in
 * create and update, while archive is an update with only the status changed. A recorded login
 * skips those checks and touches nothing but times.
 */
#include "domain/platform_users/platform_user.hpp"

#include "common/text.hpp"
#include "domain/auth/email_address.hpp"
#include "domain/shared/field_rules.hpp"
#include "domain/shared/record_printer.hpp"

namespace quorvel::domain {

namespace {

constexpr EmailAddressMessages kEmailMessages{"User email cannot be empty.", "User email must be valid."};

// The length is taken after trimming, so " A " counts as one character and is refused.
std::string normalize_name(std::string_view name) {
    return rules::require_length(text::strip(name), 2, 120, "User name must contain at least 2 characters.",
                                 "User name cannot exceed 120 characters.");
}

}  // namespace

PlatformUser PlatformUser::create(const Uuid& company_id, std::string_view name, std::string_view email,
                                  PlatformUserRole role, const WallClock& clock) {
    // Both checks come before the record is built, so bad input throws and no user results.
    std::string normalized_name = normalize_name(name);
    std::string normalized_email = require_email_address(email, kEmailMessages);
    const Instant now = clock.now();
    return PlatformUser(Fields{
        .user_id = Uuid::random_v4(),
        .company_id = company_id,
        .name = std::move(normalized_name),
        .email = std::move(normalized_email),
        .role = role,
        .status = PlatformUserStatus::ACTIVE,
        .created_at = now,
        .updated_at = now,
        .last_login_at = std::nullopt,
    });
}

PlatformUser PlatformUser::update(const Uuid& company_id, std::string_view name, std::string_view email,
                                  PlatformUserRole role, PlatformUserStatus status, const WallClock& clock) const {
    // Starting from a copy carries over what update does not take as an argument: user_id,
    // created_at and last_login_at.
    Fields next = f_;
    next.name = normalize_name(name);
    next.email = require_email_address(email, kEmailMessages);
    next.company_id = company_id;
    next.role = role;
    next.status = status;
    next.updated_at = clock.now();
    return PlatformUser(std::move(next));
}

PlatformUser PlatformUser::archive(const WallClock& clock) const {
    // Going through update means the stored name and address are checked again. A record loaded
    // through the constructor, which checks nothing, can therefore throw here if it breaks the
    // rules.
    return update(f_.company_id, f_.name, f_.email, f_.role, PlatformUserStatus::ARCHIVED, clock);
}

PlatformUser PlatformUser::register_login(const WallClock& clock) const {
    Fields next = f_;
    // One reading for both fields, so right after a login last_login_at equals updated_at. The
    // status is neither tested nor changed; whether the user may log in is for the caller to
    // decide.
    const Instant now = clock.now();
    next.last_login_at = now;
    next.updated_at = now;
    return PlatformUser(std::move(next));
}

std::ostream& operator<<(std::ostream& out, const PlatformUser& user) {
    RecordPrinter(out, "PlatformUser")
        .field("user_id", user.user_id())
        .field("company_id", user.company_id())
        .field("name", user.name())
        .field("email", user.email())
        .field("role", user.role())
        .field("status", user.status())
        .field("created_at", user.created_at())
        .field("updated_at", user.updated_at())
        .field("last_login_at", user.last_login_at());
    return out;
}

}  // namespace quorvel::domain
