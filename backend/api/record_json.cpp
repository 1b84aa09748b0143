/*
 * Turns domain records into the JSON objects that the API routes answer with. Each public function
 * reads one record through its accessors and builds a flat object, with no state kept between
 * calls. Ids, enums and times are written as text, and the small helpers at the top write an empty
 * optional as null. A key is therefore present in every answer of its kind, whether or not it has
 * a value.
 */
#include "backend/api/record_json.hpp"

#include <optional>

#include "common/time.hpp"

namespace quorvel::backend {

namespace {

// Both arms are spelled out as Json because a string and nullptr have no common type for the
// conditional.
Json optional_uuid(const std::optional<Uuid>& id) { return id ? Json(id->to_string()) : Json(nullptr); }
// A time that is set takes the same to_iso form as the required times, so clients need one parser
// for both.
Json optional_time(const std::optional<Instant>& time) { return time ? Json(to_iso(*time)) : Json(nullptr); }
// Only a missing value becomes null; an empty string that is present stays an empty string.
Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }
// For id types that offer as_string() where Uuid has to_string(). Being a template, it serves
// optional ids of different types.
template <class Id>
Json optional_text_id(const std::optional<Id>& id) {
    return id ? Json(id->as_string()) : Json(nullptr);
}

}  // namespace

// The user and company ids may be null, since an account need not belong to a company. Keys are
// picked by hand, so a new field on the account stays out of the answer until it is added here.
Json auth_account_json(const domain::AuthAccount& account) {
    return Json{{"account_id", account.account_id().to_string()},
                {"platform_user_id", optional_uuid(account.platform_user_id())},
                {"company_id", optional_uuid(account.company_id())},
                {"email", account.email()},
                {"display_name", account.display_name()},
                {"role", domain::to_string(account.role())},
                {"status", domain::to_string(account.status())},
                {"is_super_admin", account.is_super_admin()},
                {"created_at", to_iso(account.created_at())},
                {"updated_at", to_iso(account.updated_at())},
                {"last_login_at", optional_time(account.last_login_at())}};
}

// The legal name is the one field that may be null. The status and license_type texts come from
// domain::to_string, and the update route takes both fields back as text, so a change of spelling
// there affects clients in both directions.
Json company_json(const domain::Company& company) {
    return Json{{"company_id", company.company_id().to_string()},
                {"name", company.name()},
                {"legal_name", optional_text(company.legal_name())},
                {"email", company.email()},
                {"status", domain::to_string(company.status())},
                {"license_type", domain::to_string(company.license_type())},
                {"created_at", to_iso(company.created_at())},
                {"updated_at", to_iso(company.updated_at())}};
}

// Here the company id is required, unlike in an account, and last_login_at is null while no login
// is recorded.
Json platform_user_json(const domain::PlatformUser& user) {
    return Json{{"user_id", user.user_id().to_string()},
                {"company_id", user.company_id().to_string()},
                {"name", user.name()},
                {"email", user.email()},
                {"role", domain::to_string(user.role())},
                {"status", domain::to_string(user.status())},
                {"created_at", to_iso(user.created_at())},
                {"updated_at", to_iso(user.updated_at())},
                {"last_login_at", optional_time(user.last_login_at())}};
}

// The full form for managers, which also names the creating account. It has no token, so the
// listing cannot reveal one. An invitation that was never accepted or cancelled has null for those
// times, and is_expired and is_pending are asked of the record at the moment of rendering.
Json invitation_json(const domain::Invitation& invitation) {
    return Json{{"invitation_id", invitation.invitation_id().to_string()},
                {"company_id", invitation.company_id().to_string()},
                {"created_by_account_id", invitation.created_by_account_id().to_string()},
                {"email", invitation.email()},
                {"role", domain::to_string(invitation.role())},
                {"status", domain::to_string(invitation.status())},
                {"created_at", to_iso(invitation.created_at())},
                {"updated_at", to_iso(invitation.updated_at())},
                {"expires_at", to_iso(invitation.expires_at())},
                {"accepted_at", optional_time(invitation.accepted_at())},
                {"cancelled_at", optional_time(invitation.cancelled_at())},
                {"is_expired", invitation.is_expired()},
                {"is_pending", invitation.is_pending()}};
}

// The ids here are text types, not Uuid, which is why as_string() is used and company_id is
// written as it is. Unlike in the other records, both created_at and updated_at may be null. The
// switches are reported one by one, and is_ready_for_calls is the record's own verdict, not worked
// out here.
Json whatsapp_integration_json(const domain::WhatsAppIntegration& integration) {
    return Json{{"integration_id", integration.integration_id().as_string()},
                {"company_id", integration.company_id()},
                {"provider", domain::to_string(integration.provider())},
                {"status", domain::to_string(integration.status())},
                {"business_account_id", optional_text_id(integration.business_account_id())},
                {"phone_number_id", optional_text_id(integration.phone_number_id())},
                {"phone_number", optional_text(integration.phone_number())},
                {"display_name", optional_text(integration.display_name())},
                {"messaging_enabled", integration.messaging_enabled()},
                {"calling_enabled", integration.calling_enabled()},
                {"inbound_calling_enabled", integration.inbound_calling_enabled()},
                {"outbound_calling_enabled", integration.outbound_calling_enabled()},
                {"webhook_verified", integration.webhook_verified()},
                {"is_ready_for_calls", integration.is_ready_for_calls()},
                {"created_at", optional_time(integration.created_at())},
                {"updated_at", optional_time(integration.updated_at())}};
}

}  // namespace quorvel::backend
