/*
 * Turns the server's JSON replies into typed records and checks the data of an outgoing call. Each
 * from_dict wraps its object in a PayloadReader and picks a reading method per field, which
 * settles whether a missing value gets a default or leaves an optional empty. Composite replies
 * reuse the simpler readers: a registration reads a company and a user, and the WhatsApp state
 * reads an integration. CreateOutboundCallData works in the other direction and validates itself
 * on construction, before anything is sent.
 */
#include "desktop/api/models.hpp"

#include "common/text.hpp"
#include "desktop/api/payload_reader.hpp"

namespace quorvel::desktop {

// Designated initializers must follow the order of the struct's members and are evaluated in that
// order, so a new field has to take the same position in both places. The same holds for the other
// records built this way.
CompanyDto CompanyDto::from_dict(const Json& payload) {
    const PayloadReader r(payload);
    return CompanyDto{
        .company_id = r.uuid("company_id"),
        .name = r.text("name"),
        .legal_name = r.optional_text("legal_name"),
        .email = r.text("email"),
        .status = r.enumeration<CompanyStatus>("status"),
        .license_type = r.enumeration<CompanyLicenseType>("license_type"),
        .created_at = r.time("created_at"),
        .updated_at = r.time("updated_at"),
    };
}

// Also reads the "administrator" part of a registration reply, so a field made mandatory here
// becomes mandatory there.
PlatformUserDto PlatformUserDto::from_dict(const Json& payload) {
    const PayloadReader r(payload);
    return PlatformUserDto{
        .user_id = r.uuid("user_id"),
        .company_id = r.uuid("company_id"),
        .name = r.text("name"),
        .email = r.text("email"),
        .role = r.enumeration<PlatformUserRole>("role"),
        .status = r.enumeration<PlatformUserStatus>("status"),
        .created_at = r.time("created_at"),
        .updated_at = r.time("updated_at"),
        .last_login_at = r.optional_time("last_login_at"),
    };
}

// Works from the outside in: the three nested objects, the token, the nested records, then the
// identifiers. The caller gets a complete result whose identifiers agree, or an exception, never a
// partly filled record.
CompanyRegistrationResult CompanyRegistrationResult::from_dict(const Json& payload) {
    const PayloadReader r(payload);
    const Json* company = r.find("company");
    if (!company || !company->is_object()) throw ValueError("Registration response does not contain company data.");
    const Json* administrator = r.find("administrator");
    if (!administrator || !administrator->is_object()) {
        throw ValueError("Registration response does not contain administrator data.");
    }
    const Json* account_json = r.find("account");
    if (!account_json || !account_json->is_object()) {
        throw ValueError("Registration response does not contain account data.");
    }

    // Trimmed before the test, so a token of blanks counts as missing.
    const std::string access_token = text::strip(r.text_or("access_token", ""));
    if (access_token.empty()) throw ValueError("Registration response does not contain an access token.");
    // A missing or blank type becomes "bearer". A given one is trimmed but keeps its letter case,
    // so " Bearer " is stored as "Bearer".
    std::string token_type = text::strip(r.text_or("token_type", ""));
    if (token_type.empty()) token_type = "bearer";

    // Read before the account because their identifiers are what the account's are compared with
    // below.
    CompanyDto company_record = CompanyDto::from_dict(*company);
    PlatformUserDto administrator_record = PlatformUserDto::from_dict(*administrator);

    const PayloadReader account(*account_json);
    const Uuid account_id = account.uuid("account_id");
    // Asking for the identifiers as optional texts first gives an absent one a message that names
    // it; uuid() then does the real reading.
    if (!account.optional_text("platform_user_id")) {
        throw ValueError("Registered account does not contain platform_user_id.");
    }
    if (!account.optional_text("company_id")) throw ValueError("Registered account does not contain company_id.");
    const Uuid platform_user_id = account.uuid("platform_user_id");
    const Uuid company_id = account.uuid("company_id");
    if (company_record.company_id != company_id) {
        throw ValueError("Company identifiers in the registration response do not match.");
    }
    // The account points to its platform user by platform_user_id, which must be the
    // administrator's user_id. Without this check the session could be tied to a different user
    // than the one shown.
    if (administrator_record.user_id != platform_user_id) {
        throw ValueError("Administrator identifiers in the registration response do not match.");
    }

    // E-mail, role and status come from the account, not from the administrator record. The status
    // stays plain text here, so it is not limited to the values of an enumeration as
    // PlatformUserDto's is.
    return CompanyRegistrationResult{
        .access_token = access_token,
        .token_type = token_type,
        .company = std::move(company_record),
        .administrator = std::move(administrator_record),
        .account_id = account_id,
        .platform_user_id = platform_user_id,
        .company_id = company_id,
        .account_email = account.text("email"),
        .display_name = account.text("display_name"),
        .role = account.enumeration<PlatformUserRole>("role"),
        .account_status = account.text("status"),
        .is_super_admin = account.flag_or("is_super_admin", false),
    };
}

// The general transport is read as a plain field, while those for registration and calls may be
// absent and then stay empty; no value is copied from the general one. Both flags are read without
// a default, unlike is_available of an account.
SipProviderDto SipProviderDto::from_dict(const Json& payload) {
    const PayloadReader r(payload);
    return SipProviderDto{
        .provider_id = r.uuid("provider_id"),
        .company_id = r.uuid("company_id"),
        .name = r.text("name"),
        .host = r.text("host"),
        .port = r.whole_number("port"),
        .transport = r.enumeration<SipTransport>("transport"),
        .registration_transport = r.optional_enumeration<SipTransport>("registration_transport"),
        .call_transport = r.optional_enumeration<SipTransport>("call_transport"),
        .outbound_proxy = r.optional_text("outbound_proxy"),
        .realm = r.optional_text("realm"),
        .registration_required = r.flag("registration_required"),
        .status = r.enumeration<SipProviderStatus>("status"),
        .endpoint = r.text("endpoint"),
        .sip_uri = r.text("sip_uri"),
        .is_available = r.flag("is_available"),
        .created_at = r.time("created_at"),
        .updated_at = r.time("updated_at"),
    };
}

SipAccountDto SipAccountDto::from_dict(const Json& payload) {
    const PayloadReader r(payload);
    // Trimmed and lower-cased so that " Connected " still matches "connected" below. A missing
    // value reads as "disconnected", and any other word also leaves auto_connect false.
    const std::string desired = text::lower(text::strip(r.text_or("desired_registration_state", "disconnected")));
    return SipAccountDto{
        .account_id = r.uuid("account_id"),
        .company_id = r.uuid("company_id"),
        .provider_id = r.uuid("provider_id"),
        .name = r.text("name"),
        .username = r.text("username"),
        .auth_username = r.optional_text("auth_username"),
        .from_user = r.optional_text("from_user"),
        .outbound_caller_id = r.optional_text("outbound_caller_id"),
        .registration_enabled = r.flag("registration_enabled"),
        .auto_connect = desired == "connected",
        .status = r.enumeration<SipAccountStatus>("status"),
        .has_secret = r.flag_or("has_secret", false),
        .is_available = r.flag_or("is_available", false),
        .created_at = r.time("created_at"),
        .updated_at = r.time("updated_at"),
    };
}

// is_registered is read from its own key, not derived from state, so the two are only as
// consistent as the reply. The test result has three values: an absent one stays empty and is not
// turned into a failed test.
SipRegistrationDto SipRegistrationDto::from_dict(const Json& payload) {
    const PayloadReader r(payload);
    return SipRegistrationDto{
        .account_id = r.uuid("account_id"),
        .company_id = r.uuid("company_id"),
        .provider_id = r.uuid("provider_id"),
        .state = r.enumeration<SipRegistrationState>("state"),
        .is_registered = r.flag_or("is_registered", false),
        .last_error = r.optional_text("last_error"),
        .last_test_succeeded = r.optional_flag("last_test_succeeded"),
        .last_test_at = r.optional_time("last_test_at"),
        .registered_at = r.optional_time("registered_at"),
        .updated_at = r.time("updated_at"),
    };
}

// A capability flag missing from the reply reads as off. The texts are read trimmed, and both
// timestamps may be absent, unlike those of the company and SIP records.
WhatsAppIntegrationDto WhatsAppIntegrationDto::from_dict(const Json& payload) {
    const PayloadReader r(payload);
    return WhatsAppIntegrationDto{
        .integration_id = r.uuid("integration_id"),
        .company_id = r.uuid("company_id"),
        .provider = r.enumeration<WhatsAppProvider>("provider"),
        .status = r.enumeration<WhatsAppIntegrationStatus>("status"),
        .business_account_id = r.optional_trimmed_text("business_account_id"),
        .phone_number_id = r.optional_trimmed_text("phone_number_id"),
        .phone_number = r.optional_trimmed_text("phone_number"),
        .display_name = r.optional_trimmed_text("display_name"),
        .messaging_enabled = r.flag_or("messaging_enabled", false),
        .calling_enabled = r.flag_or("calling_enabled", false),
        .inbound_calling_enabled = r.flag_or("inbound_calling_enabled", false),
        .outbound_calling_enabled = r.flag_or("outbound_calling_enabled", false),
        .webhook_verified = r.flag_or("webhook_verified", false),
        .is_ready_for_calls = r.flag_or("is_ready_for_calls", false),
        .created_at = r.optional_time("created_at"),
        .updated_at = r.optional_time("updated_at"),
    };
}

// The two members are filled independently: connected may be true with no integration and the
// reverse, so test the optional before using it.
WhatsAppIntegrationState WhatsAppIntegrationState::from_dict(const Json& payload) {
    const PayloadReader r(payload);
    WhatsAppIntegrationState state{.connected = r.flag_or("connected", false), .integration = std::nullopt};
    if (const auto integration = r.optional_object("integration")) {
        state.integration = WhatsAppIntegrationDto::from_dict(*integration);
    }
    return state;
}

// Filled member by member because some values sit in nested objects that need readers of their
// own.
CallDto CallDto::from_dict(const Json& payload) {
    const PayloadReader r(payload);
    CallDto call;
    call.call_id = r.uuid("call_id");
    call.created_at = r.time("created_at");

    // The object is held in a named local so that it outlives the reader built on it. Without
    // "user" it is empty, and both texts below become "".
    const Json user = r.object_or_empty("user");
    const PayloadReader user_reader(user);
    call.user_id = user_reader.text_or("user_id", "");
    call.user_name = user_reader.text_or("user_name", "");

    const Json conversation = r.object_or_empty("conversation");
    const PayloadReader conversation_reader(conversation);
    call.conversation_id = conversation_reader.optional_uuid("conversation_id");
    call.translation_mode = conversation_reader.text_or("translation_mode", "");

    // Kept as plain texts, so a state or language this client does not know does not make the
    // whole call unreadable.
    call.state = r.text_or("state", "");
    call.source_language = r.text_or("source_language", "");
    call.target_language = r.text_or("target_language", "");
    call.direction = r.text_or("direction", "");
    call.origin = r.text_or("origin", "");

    call.connecting_at = r.optional_time("connecting_at");
    call.connected_at = r.optional_time("connected_at");
    call.started_at = r.optional_time("started_at");
    call.paused_at = r.optional_time("paused_at");
    call.ended_at = r.optional_time("ended_at");

    // Stays empty when the reply has no duration, which keeps that case apart from a call of zero
    // seconds.
    call.duration_seconds = r.optional_real("duration_seconds");
    call.failure_reason = r.optional_text("failure_reason");

    // Metadata is an object even when the reply has none, whereas telephony stays empty, so its
    // absence can be told.
    call.metadata = r.object_or_empty("metadata");
    call.telephony = r.optional_object("telephony");
    // A missing, null or non-array value leaves the list empty, and entries that are not objects
    // are dropped: an object, a null and another object give two participants.
    if (const Json* participants = r.find("participants"); participants && participants->is_array()) {
        for (const Json& item : *participants) {
            if (item.is_object()) call.participants.push_back(item);
        }
    }
    call.participant_summary = r.object_or_empty("participant_summary");
    return call;
}

// The arguments have been moved into the members by the time the body runs, so the checks must
// look at the members; the parameters no longer hold the texts. There are no setters, so the
// checks are needed only here.
CreateOutboundCallData::CreateOutboundCallData(Uuid sip_account_id, std::string remote_number,
                                               std::string source_language, std::string target_language,
                                               std::string translation_mode, std::optional<Json> metadata)
    : sip_account_id_(sip_account_id),
      remote_number_(std::move(remote_number)),
      source_language_(std::move(source_language)),
      target_language_(std::move(target_language)),
      translation_mode_(std::move(translation_mode)),
      metadata_(std::move(metadata)) {
    // The order decides which field is reported: if remote_number and target_language are both
    // blank, the message is "remote_number cannot be empty.".
    const std::pair<const char*, const std::string*> fields[] = {{"remote_number", &remote_number_},
                                                                 {"source_language", &source_language_},
                                                                 {"target_language", &target_language_},
                                                                 {"translation_mode", &translation_mode_}};
    for (const auto& [name, value] : fields) {
        if (text::is_blank(*value)) throw ValueError(std::string(name) + " cannot be empty.");
    }
    // A JSON null passes as well as no metadata at all, so code that reads metadata() has to
    // expect both. An array or a string raises TypeError.
    if (metadata_ && !metadata_->is_object() && !metadata_->is_null()) {
        throw TypeError("metadata must be a dictionary.");
    }
}

}  // namespace quorvel::desktop
