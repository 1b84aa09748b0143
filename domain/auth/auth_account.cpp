/*
 * Creates and changes login accounts as values: each operation works on a copy of the fields,
 * normalises and checks what it was given, and returns a new account while the old one stays as it
 * was. Nothing is stored here, so a caller has to save the returned account. A broken rule throws
 * before a new account exists.
 */
#include "domain/auth/auth_account.hpp"

#include "common/errors.hpp"
#include "common/text.hpp"
#include "domain/auth/email_address.hpp"
#include "domain/shared/field_rules.hpp"
#include "domain/shared/record_printer.hpp"

namespace quorvel::domain {

namespace {

constexpr EmailAddressMessages kEmailMessages{"Account email cannot be empty.", "Account email must be valid."};

// The length is taken after stripping, so " A " counts as one character and is refused.
std::string normalize_display_name(std::string_view display_name) {
    return rules::require_length(text::strip(display_name), 2, 120, "Display name must contain at least 2 characters.",
                                 "Display name cannot exceed 120 characters.");
}

// The hash is opaque here: surrounding white space is dropped and an empty rest is refused, but
// its format is not examined. Callers pass a finished hash.
std::string normalize_password_hash(std::string_view password_hash) {
    std::string stripped = text::strip(password_hash);
    if (stripped.empty()) throw ValueError("Password hash cannot be empty.");
    return stripped;
}

// Shared by creation and the employee-side change, so neither path can give a company account the
// platform-wide role.
void refuse_super_administrator_role(AuthAccountRole role) {
    if (role == AuthAccountRole::SUPER_ADMINISTRATOR) {
        throw ValueError("A company account cannot use the super_administrator role.");
    }
}

}  // namespace

// The flag and the role have to agree in both directions: the flag with SUPERVISOR throws, and so
// does SUPER_ADMINISTRATOR without the flag. The text fields are checked first, so a bad address
// is reported before a wrong role or link.
AuthAccount AuthAccount::create(std::string_view email, std::string_view display_name, std::string_view password_hash,
                                AuthAccountRole role, std::optional<Uuid> platform_user_id,
                                std::optional<Uuid> company_id, bool is_super_admin, const WallClock& clock) {
    std::string normalized_email = require_email_address(email, kEmailMessages);
    std::string normalized_name = normalize_display_name(display_name);
    std::string normalized_hash = normalize_password_hash(password_hash);
    if (is_super_admin) {
        if (role != AuthAccountRole::SUPER_ADMINISTRATOR) {
            throw ValueError("Super administrator account must use the super_administrator role.");
        }
        if (company_id) throw ValueError("Super administrator account cannot belong to a company.");
        if (platform_user_id) throw ValueError("Super administrator account cannot be linked to a platform user.");
    } else {
        refuse_super_administrator_role(role);
        if (!platform_user_id) throw ValueError("A company account must be linked to a platform user.");
        if (!company_id) throw ValueError("A company account must belong to a company.");
    }
    // One clock reading serves both times, so a new account has equal created_at and updated_at.
    const Instant now = clock.now();
    return AuthAccount(Fields{
        .account_id = Uuid::random_v4(),
        .platform_user_id = platform_user_id,
        .company_id = company_id,
        .email = std::move(normalized_email),
        .display_name = std::move(normalized_name),
        .password_hash = std::move(normalized_hash),
        .role = role,
        .status = AuthAccountStatus::ACTIVE,
        .is_super_admin = is_super_admin,
        .created_at = now,
        .updated_at = now,
        .last_login_at = std::nullopt,
    });
}

// Moves the account to the given company but keeps its employee link, which has no parameter here.
// Role and status are replaced together with the name and address, so callers pass the current
// value for whatever should stay.
AuthAccount AuthAccount::update_platform_identity(const Uuid& company_id, std::string_view email,
                                                  std::string_view display_name, AuthAccountRole role,
                                                  AuthAccountStatus status, const WallClock& clock) const {
    // Tested before the link, because a super administrator normally has none and would otherwise
    // get the less fitting message below.
    if (f_.is_super_admin) {
        throw ValueError("Super administrator account cannot be updated as a platform user account.");
    }
    if (!f_.platform_user_id) throw ValueError("Authentication account is not linked to a platform user.");
    refuse_super_administrator_role(role);
    // The copy carries over the identifier, password hash, creation time and last login. If a
    // check below throws, just this copy is lost.
    Fields next = f_;
    next.company_id = company_id;
    next.email = require_email_address(email, kEmailMessages);
    next.display_name = normalize_display_name(display_name);
    next.role = role;
    next.status = status;
    next.is_super_admin = false;
    next.updated_at = clock.now();
    return AuthAccount(std::move(next));
}

// Both times come from one reading. The hash is carried over unchanged; a rehash goes through
// change_password_hash, and the repository's record_login can then store both results at once.
AuthAccount AuthAccount::register_login(const WallClock& clock) const {
    Fields next = f_;
    const Instant now = clock.now();
    next.last_login_at = now;
    next.updated_at = now;
    return AuthAccount(std::move(next));
}

AuthAccount AuthAccount::change_password_hash(std::string_view password_hash, const WallClock& clock) const {
    Fields next = f_;
    next.password_hash = normalize_password_hash(password_hash);
    next.updated_at = clock.now();
    return AuthAccount(std::move(next));
}

// A field prints only if it is listed here, so a new one has to be added by hand, and
// password_hash has to stay out.
std::ostream& operator<<(std::ostream& out, const AuthAccount& account) {
    RecordPrinter(out, "AuthAccount")
        .field("account_id", account.account_id())
        .field("platform_user_id", account.platform_user_id())
        .field("company_id", account.company_id())
        .field("email", account.email())
        .field("display_name", account.display_name())
        .field("role", account.role())
        .field("status", account.status())
        .field("is_super_admin", account.is_super_admin())
        .field("created_at", account.created_at())
        .field("updated_at", account.updated_at())
        .field("last_login_at", account.last_login_at());
    return out;
}

}  // namespace quorvel::domain
