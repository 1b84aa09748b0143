/*
 * Creates and changes SIP accounts by value: an operation fills or copies a set of fields,
 * normalises incoming text, stamps the update time and returns a new account, leaving the one it
 * was called on as it was. create and update send their text through one shared step, so the same
 * limits hold for both, and a refused value throws before an account is built. Nothing is stored
 * here, so the caller has to pass the result to a repository.
 */
#include "domain/sip/sip_account.hpp"

#include "common/errors.hpp"
#include "common/text.hpp"
#include "domain/shared/field_rules.hpp"
#include "domain/shared/record_printer.hpp"

namespace quorvel::domain {

namespace {

std::string normalize_name(std::string_view name) {
    // Collapsing comes before the length check, so the limits apply to the cleaned name: " A  B "
    // becomes "A B", counts as 3 characters and passes, while " A " counts as 1 and throws.
    return rules::require_length(rules::collapse_whitespace(name), 2, 120,
                                 "SIP account name must contain at least 2 characters.",
                                 "SIP account name cannot exceed 120 characters.");
}

std::string normalize_username(std::string_view username) {
    // Blanks around the username are dropped, so only white space inside it leads to the refusal
    // below.
    std::string value = text::strip(username);
    if (value.empty()) throw ValueError("SIP username cannot be empty.");
    if (text::length(value) > 255) throw ValueError("SIP username cannot exceed 255 characters.");
    if (rules::contains_whitespace(value)) {
        throw ValueError("SIP username cannot contain whitespace.");
    }
    // Still needed after the white space test, because control characters such as NUL are not
    // white space. A tab or line break has already been refused above with the other message.
    rules::refuse_control_characters(value, "SIP username");
    return value;
}

// auth_username, from_user and outbound_caller_id: absent or blank is absent, at most 255 characters.
std::optional<std::string> normalize_identity(const std::optional<std::string>& value, std::string_view field) {
    std::optional<std::string> stripped = rules::optional_stripped(value);
    // A blank entry is not an error here: it clears the field.
    if (!stripped) return std::nullopt;
    if (text::length(*stripped) > 255) throw ValueError(std::string(field) + " cannot exceed 255 characters.");
    // Blanks inside the value are allowed, unlike in the username, so "Front desk" passes.
    rules::refuse_control_characters(*stripped, field);
    return stripped;
}

// The secret is treated as opaque text: it is trimmed and its length is checked, but nothing here
// can tell ciphertext from plain text. The caller must encrypt it first.
std::string normalize_encrypted_secret(std::string_view encrypted_secret) {
    std::string value = text::strip(encrypted_secret);
    if (value.empty()) throw ValueError("Encrypted SIP secret cannot be empty.");
    if (text::length(value) > 8192) throw ValueError("Encrypted SIP secret cannot exceed 8192 characters.");
    return value;
}

// Everything but the ids, the creation time, the status and the intent, checked in one order.
void apply_settings(SipAccount::Fields& fields, std::string_view name, std::string_view username,
                    const std::optional<std::string>& auth_username, std::string_view encrypted_secret,
                    const std::optional<std::string>& from_user, const std::optional<std::string>& outbound_caller_id,
                    bool registration_enabled) {
    // Every value is normalised into a local before the first assignment, so if one throws, fields
    // is left unchanged. When several are wrong, the order of these calls decides which message
    // the caller sees.
    std::string normalized_name = normalize_name(name);
    std::string normalized_username = normalize_username(username);
    std::optional<std::string> normalized_auth = normalize_identity(auth_username, "auth_username");
    std::string normalized_secret = normalize_encrypted_secret(encrypted_secret);
    std::optional<std::string> normalized_from = normalize_identity(from_user, "from_user");
    std::optional<std::string> normalized_caller_id = normalize_identity(outbound_caller_id, "outbound_caller_id");
    fields.name = std::move(normalized_name);
    fields.username = std::move(normalized_username);
    fields.auth_username = std::move(normalized_auth);
    fields.encrypted_secret = std::move(normalized_secret);
    fields.from_user = std::move(normalized_from);
    fields.outbound_caller_id = std::move(normalized_caller_id);
    fields.registration_enabled = registration_enabled;
}

}  // namespace

SipAccount SipAccount::create(const Uuid& company_id, const Uuid& provider_id, std::string_view name,
                              std::string_view username, std::string_view encrypted_secret,
                              const std::optional<std::string>& auth_username,
                              const std::optional<std::string>& from_user,
                              const std::optional<std::string>& outbound_caller_id, bool registration_enabled,
                              const WallClock& clock) {
    Fields fields;
    fields.account_id = Uuid::random_v4();
    fields.company_id = company_id;
    fields.provider_id = provider_id;
    fields.status = SipAccountStatus::ACTIVE;
    // A new account is active but not yet meant to be connected. registration_enabled does not
    // alter this: even when it is true, wants_registration gives false until request_registration
    // is called.
    fields.desired_registration_state = SipRegistrationIntent::DISCONNECTED;
    apply_settings(fields, name, username, auth_username, encrypted_secret, from_user, outbound_caller_id,
                   registration_enabled);
    // A single clock reading serves both fields, so a new account has exactly equal times.
    fields.created_at = fields.updated_at = clock.now();
    return SipAccount(std::move(fields));
}

SipAccount SipAccount::update(std::string_view name, std::string_view username,
                              const std::optional<std::string>& auth_username, std::string_view encrypted_secret,
                              const std::optional<std::string>& from_user,
                              const std::optional<std::string>& outbound_caller_id, bool registration_enabled,
                              SipAccountStatus status, const WallClock& clock) const {
    // The copy carries over what update does not take as an argument. The settings are replaced,
    // not merged: passing no auth_username clears the stored one.
    Fields next = f_;
    apply_settings(next, name, username, auth_username, encrypted_secret, from_user, outbound_caller_id,
                   registration_enabled);
    next.status = status;
    next.updated_at = clock.now();
    return SipAccount(std::move(next));
}

SipAccount SipAccount::replace_encrypted_secret(std::string_view encrypted_secret, const WallClock& clock) const {
    Fields next = f_;
    // The same check as in create and update, so a blank secret throws and cannot be used to
    // remove the present one.
    next.encrypted_secret = normalize_encrypted_secret(encrypted_secret);
    next.updated_at = clock.now();
    return SipAccount(std::move(next));
}

// Shared body of the transitions below. change is a plain function pointer, so it accepts only
// lambdas without captures, and it works on the copy. The current state is not examined: an
// archived account can be activated again, and repeating a transition still moves updated_at.
SipAccount SipAccount::changed(const WallClock& clock, void (*change)(Fields&)) const {
    Fields next = f_;
    change(next);
    next.updated_at = clock.now();
    return SipAccount(std::move(next));
}

SipAccount SipAccount::request_registration(const WallClock& clock) const {
    return changed(clock, [](Fields& f) { f.desired_registration_state = SipRegistrationIntent::CONNECTED; });
}

SipAccount SipAccount::request_disconnection(const WallClock& clock) const {
    return changed(clock, [](Fields& f) { f.desired_registration_state = SipRegistrationIntent::DISCONNECTED; });
}

SipAccount SipAccount::activate(const WallClock& clock) const {
    return changed(clock, [](Fields& f) { f.status = SipAccountStatus::ACTIVE; });
}

SipAccount SipAccount::suspend(const WallClock& clock) const {
    return changed(clock, [](Fields& f) { f.status = SipAccountStatus::SUSPENDED; });
}

SipAccount SipAccount::archive(const WallClock& clock) const {
    return changed(clock, [](Fields& f) { f.status = SipAccountStatus::ARCHIVED; });
}

std::ostream& operator<<(std::ostream& out, const SipAccount& account) {
    // The printer is a temporary whose destructor writes the closing parenthesis, so the chain has
    // to stay one expression that ends before the stream is returned. has_secret takes the place
    // of the ciphertext, which shows whether a secret is present without revealing it.
    RecordPrinter(out, "SipAccount")
        .field("account_id", account.account_id())
        .field("company_id", account.company_id())
        .field("provider_id", account.provider_id())
        .field("name", account.name())
        .field("username", account.username())
        .field("auth_username", account.auth_username())
        .field("has_secret", account.has_secret())
        .field("from_user", account.from_user())
        .field("outbound_caller_id", account.outbound_caller_id())
        .field("registration_enabled", account.registration_enabled())
        .field("status", account.status())
        .field("created_at", account.created_at())
        .field("updated_at", account.updated_at())
        .field("desired_registration_state", account.desired_registration_state());
    return out;
}

}  // namespace quorvel::domain
