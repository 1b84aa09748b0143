/*
 * Turns SIP providers, accounts and registrations into the JSON objects the routes answer with.
 * Each record is read through its accessors into a fixed set of keys, with ids, times and enum
 * values written as text. Small helpers turn absent optionals into null, so a key is present in
 * every answer even when its value is not.
 */
#include "backend/api/sip_record_json.hpp"

#include <optional>
#include <string>

#include "common/time.hpp"

namespace quorvel::backend {

namespace {

// Tests presence, not the value: a present false or empty text is written as it is, and only an
// absent one becomes null.
template <class T>
Json or_null(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

// Times need their own helper because they go through to_iso before they become JSON.
Json optional_time(const std::optional<Instant>& time) { return time ? Json(to_iso(*time)) : Json(nullptr); }

// Writes the transport's name, so clients do not depend on the enum's numbers.
Json optional_transport(const std::optional<domain::SipTransport>& transport) {
    return transport ? Json(domain::to_string(*transport)) : Json(nullptr);
}

}  // namespace

// Four keys can be null: registration_transport, call_transport, outbound_proxy and realm. A null
// transport is reported as such and not replaced by the main one.
Json sip_provider_json(const domain::SipProvider& provider) {
    return Json{{"provider_id", provider.provider_id().to_string()},
                {"company_id", provider.company_id().to_string()},
                {"name", provider.name()},
                {"host", provider.host()},
                {"port", provider.port()},
                {"transport", domain::to_string(provider.transport())},
                {"registration_transport", optional_transport(provider.registration_transport())},
                {"call_transport", optional_transport(provider.call_transport())},
                {"outbound_proxy", or_null(provider.outbound_proxy())},
                {"realm", or_null(provider.realm())},
                {"registration_required", provider.registration_required()},
                {"status", domain::to_string(provider.status())},
                {"endpoint", provider.endpoint()},
                {"sip_uri", provider.sip_uri()},
                {"is_available", provider.is_available()},
                {"created_at", to_iso(provider.created_at())},
                {"updated_at", to_iso(provider.updated_at())}};
}

// The keys are listed by hand, so a field added to the account stays out of answers until it is
// added here. Keep the secret out; has_secret is all that is told of it.
Json sip_account_json(const domain::SipAccount& account) {
    return Json{{"account_id", account.account_id().to_string()},
                {"company_id", account.company_id().to_string()},
                {"provider_id", account.provider_id().to_string()},
                {"name", account.name()},
                {"username", account.username()},
                {"auth_username", or_null(account.auth_username())},
                {"from_user", or_null(account.from_user())},
                {"outbound_caller_id", or_null(account.outbound_caller_id())},
                {"registration_enabled", account.registration_enabled()},
                {"desired_registration_state", domain::to_string(account.desired_registration_state())},
                {"status", domain::to_string(account.status())},
                {"has_secret", account.has_secret()},
                {"is_available", account.is_available()},
                {"created_at", to_iso(account.created_at())},
                {"updated_at", to_iso(account.updated_at())}};
}

// A failed test is answered through this form too, so last_test_succeeded has to keep false
// distinct from null, which means no result is recorded.
Json sip_registration_json(const domain::SipRegistration& registration) {
    return Json{{"account_id", registration.account_id().to_string()},
                {"company_id", registration.company_id().to_string()},
                {"provider_id", registration.provider_id().to_string()},
                {"state", domain::to_string(registration.state())},
                {"is_registered", registration.is_registered()},
                {"last_error", or_null(registration.last_error())},
                {"last_test_succeeded", or_null(registration.last_test_succeeded())},
                {"last_test_at", optional_time(registration.last_test_at())},
                {"registered_at", optional_time(registration.registered_at())},
                {"updated_at", to_iso(registration.updated_at())}};
}

}  // namespace quorvel::backend
