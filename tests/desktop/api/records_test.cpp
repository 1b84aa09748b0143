/*
 * Checks how the client's records are read from JSON replies, without a server. Small builders
 * return one valid payload for each kind of record, helpers change or drop a single key in a copy,
 * and a table pairs every such payload with the fields or the kind of error it must give. One
 * runner works through the table and sorts the errors into missing key, wrong value and wrong
 * type. The remaining tests cover the outbound call request, the texts of enumerations, the API
 * error's status and the parsing of times.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "desktop/api/invitation_models.hpp"
#include "desktop/api/models.hpp"
#include "desktop/api/payload_reader.hpp"

using namespace quorvel;
using namespace quorvel::desktop;

namespace {

// The ids are kept as text in the form that to_string() writes, so a parsed UUID can be compared
// with them directly.
const std::string COMPANY_ID = "5f0c7a56-3c1e-4f8b-9a52-0d6f1c2b3a41";
const std::string USER_ID = "0b6e8f7d-2a4c-4d1e-8f3a-6c5b4a392817";
const std::string ACCOUNT_ID = "c3d2e1f0-a9b8-4c7d-9e6f-5a4b3c2d1e0f";
const std::string PROVIDER_ID = "7a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
const std::string CALL_ID = "9d8c7b6a-5f4e-4d3c-b2a1-0f9e8d7c6b5a";
// Written exactly as to_iso() writes it, with six digits of fraction and a numeric offset, so a
// time that was read can be compared with its source text.
const std::string WHEN = "2026-03-01T09:30:00.250000+00:00";

// The builders return a new object at each call, so a case can alter its payload without touching
// the next one. A valid starting point matters: a failing case should fail for the one key it
// changed.
Json company() {
    return Json{{"company_id", COMPANY_ID}, {"name", "Acme"}, {"legal_name", "Acme s.r.o."},
                {"email", "office@acme.test"}, {"status", "active"}, {"license_type", "trial"},
                {"created_at", WHEN}, {"updated_at", WHEN}};
}

// A null last login stands for an employee who has not signed in. The role is one that an employee
// may hold; super_administrator is refused as a value for this record.
Json employee() {
    return Json{{"user_id", USER_ID}, {"company_id", COMPANY_ID}, {"name", "Ann"}, {"email", "ann@acme.test"},
                {"role", "company_administrator"}, {"status", "active"}, {"created_at", WHEN},
                {"updated_at", WHEN}, {"last_login_at", nullptr}};
}

// The blanks around the token are there to be trimmed. The account repeats the ids of the company
// and the administrator because the reader compares them: putting USER_ID in the account's
// company_id makes the reply fail as a mismatch. When several parts are missing, the company is
// reported before the administrator, and the administrator before the account.
Json sign_up() {
    return Json{{"access_token", " token-1 "}, {"token_type", "bearer"}, {"company", company()},
                {"administrator", employee()},
                {"account", {{"account_id", ACCOUNT_ID}, {"platform_user_id", USER_ID}, {"company_id", COMPANY_ID},
                             {"email", "ann@acme.test"}, {"display_name", "Ann"}, {"role", "company_administrator"},
                             {"status", "active"}, {"is_super_admin", false}}}};
}

// The optional texts come in both empty forms, null for registration_transport and "" for realm,
// and both must read as none. The port is a JSON number; the text "5060" is refused as a wrong
// type.
Json provider() {
    return Json{{"provider_id", PROVIDER_ID}, {"company_id", COMPANY_ID}, {"name", "Main"}, {"host", "sip.acme.test"},
                {"port", 5060}, {"transport", "udp"}, {"registration_transport", nullptr}, {"call_transport", "tcp"},
                {"outbound_proxy", nullptr}, {"realm", ""}, {"registration_required", true}, {"status", "active"},
                {"endpoint", "sip.acme.test:5060"}, {"sip_uri", "sip:sip.acme.test:5060;transport=udp"},
                {"is_available", true}, {"created_at", WHEN}, {"updated_at", WHEN}};
}

// Null and "" again stand for absent texts. The desired state is "disconnected" here, so
// auto_connect starts out false and a case has to change the state to make it true.
Json sip_account() {
    return Json{{"account_id", ACCOUNT_ID}, {"company_id", COMPANY_ID}, {"provider_id", PROVIDER_ID},
                {"name", "Line 1"}, {"username", "alice"}, {"auth_username", nullptr}, {"from_user", ""},
                {"outbound_caller_id", "+421900000001"}, {"registration_enabled", true},
                {"desired_registration_state", "disconnected"}, {"status", "active"}, {"has_secret", true},
                {"is_available", true}, {"created_at", WHEN}, {"updated_at", WHEN}};
}

// The result of the last test is null, which has to stay distinct from a test that failed.
Json registration() {
    return Json{{"account_id", ACCOUNT_ID}, {"company_id", COMPANY_ID}, {"provider_id", PROVIDER_ID},
                {"state", "registered"}, {"is_registered", true}, {"last_error", nullptr},
                {"last_test_succeeded", nullptr}, {"last_test_at", nullptr}, {"registered_at", WHEN},
                {"updated_at", WHEN}};
}

// The texts cover a null, an empty one, one of blanks and one with blanks around it; after
// trimming, just the last has content left. The timestamps differ from other records in that
// updated_at may be null.
Json whatsapp() {
    return Json{{"connected", false},
                {"integration",
                 {{"integration_id", USER_ID}, {"company_id", COMPANY_ID}, {"provider", "meta_direct"},
                  {"status", "pending"}, {"business_account_id", nullptr}, {"phone_number_id", " 1234 "},
                  {"phone_number", ""}, {"display_name", "  "}, {"messaging_enabled", false},
                  {"calling_enabled", true}, {"inbound_calling_enabled", false}, {"outbound_calling_enabled", false},
                  {"webhook_verified", false}, {"is_ready_for_calls", false}, {"created_at", WHEN},
                  {"updated_at", nullptr}}}};
}

// The user's id is deliberately no UUID, since the record keeps it as plain text while the call
// and conversation ids are parsed. The keys origin, participants and participant_summary are
// missing, so reading this payload also shows what their absence gives.
Json call() {
    return Json{{"call_id", CALL_ID},
                {"state", "active"},
                {"user", {{"user_id", "u-1"}, {"user_name", "Ann"}}},
                {"conversation",
                 {{"conversation_id", USER_ID}, {"state", "active"}, {"translation_mode", "realtime"},
                  {"statistics", Json::object()}}},
                {"source_language", "Русский"},
                {"target_language", "Немецкий"},
                {"direction", "Русский → Немецкий"},
                {"created_at", "2026-03-01T09:30:00Z"},
                {"connecting_at", "2026-03-01T09:30:01+00:00"},
                {"connected_at", nullptr},
                {"started_at", nullptr},
                {"paused_at", nullptr},
                {"ended_at", nullptr},
                {"duration_seconds", 12.5},
                {"failure_reason", nullptr},
                {"metadata", {{"operator_participant_id", USER_ID}, {"transcript", Json::array()}}},
                {"telephony", {{"company_id", COMPANY_ID}, {"remote_number", "+421900000001"}}}};
}

// One of the optional times is null and the other an empty text; both must read as none.
Json invitation() {
    return Json{{"invitation_id", USER_ID}, {"company_id", COMPANY_ID}, {"created_by_account_id", ACCOUNT_ID},
                {"email", "bob@acme.test"}, {"role", "operator"}, {"status", "pending"}, {"created_at", WHEN},
                {"updated_at", WHEN}, {"expires_at", "2026-03-04T09:30:00+00:00"}, {"accepted_at", nullptr},
                {"cancelled_at", ""}, {"is_expired", false}, {"is_pending", true}};
}

// Takes the payload by value and returns the changed copy, so calls can be nested to change
// several keys. Setting a key to null is not the same as dropping it with without(), though a
// required field such as the company's name is reported as a missing key in either case.
Json with(Json payload, const std::string& key, Json value) {
    payload[key] = std::move(value);
    return payload;
}
Json without(Json payload, const std::string& key) {
    payload.erase(key);
    return payload;
}
// Reaches one level down, so outer has to name an object that the payload holds, such as "account"
// in the sign-up reply.
Json with_nested(Json payload, const std::string& outer, const std::string& key, Json value) {
    payload[outer][key] = std::move(value);
    return payload;
}
Json without_nested(Json payload, const std::string& outer, const std::string& key) {
    payload[outer].erase(key);
    return payload;
}

// The value none means that the read must succeed; the others name the family of error expected.
enum class Failure { none, missing_key, value, type };

struct ReadCase {
    std::string name;
    // Returns nothing, which the ASSERT macros need. A failed ASSERT leaves this function alone,
    // and run() then carries on.
    std::function<void()> read_and_check;  // reads the record; checks its fields when it should succeed
    Failure failure = Failure::none;
    std::string message = "";  // the exact message, where the error's text is fixed
};

// Every outcome is compared with the expected one, so a case fails both when an expected error
// does not come and when one of another kind does. An exception outside the three families is not
// caught here and would end the test before the remaining cases.
void run(const ReadCase& c) {
    // Adds the case's name to each failure reported below, including those raised inside its
    // function, which would otherwise show just a line of the table.
    SCOPED_TRACE(c.name);
    try {
        c.read_and_check();
        EXPECT_EQ(c.failure, Failure::none) << "read without an error";
    } catch (const MissingKeyError& e) {
        EXPECT_EQ(c.failure, Failure::missing_key) << e.what();
    } catch (const TypeError& e) {
        EXPECT_EQ(c.failure, Failure::type) << e.what();
        // An empty message means that just the kind of error is checked.
        if (!c.message.empty()) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    } catch (const ValueError& e) {
        EXPECT_EQ(c.failure, Failure::value) << e.what();
        if (!c.message.empty()) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

}  // namespace

TEST(ClientRecords, ReadEveryReplyRecordFromItsPayload) {
    // A row without a failure holds its own checks; a row with one needs nothing but the read,
    // since the error ends it. Rows that call a reader without looking at the result are of the
    // second sort.
    const std::vector<ReadCase> cases = {
        {"company as sent",
         [] {
             const auto c = CompanyDto::from_dict(company());
             EXPECT_EQ(c.company_id.to_string(), COMPANY_ID);
             EXPECT_EQ(c.legal_name, "Acme s.r.o.");
             // Enumerations must match exactly: "active" is read, while the row with "Active" is a
             // wrong value.
             EXPECT_EQ(c.status, CompanyStatus::ACTIVE);
             EXPECT_EQ(c.license_type, CompanyLicenseType::TRIAL);
             EXPECT_EQ(c.created_at.to_iso(), WHEN);
         }},
        {"company with an empty legal name reads none",
         [] { EXPECT_FALSE(CompanyDto::from_dict(with(company(), "legal_name", "")).legal_name); }},
        {"company without a legal name reads none",
         [] { EXPECT_FALSE(CompanyDto::from_dict(without(company(), "legal_name")).legal_name); }},
        {"company status in capitals", [] { CompanyDto::from_dict(with(company(), "status", "Active")); },
         Failure::value},
        {"company plan label unknown", [] { CompanyDto::from_dict(with(company(), "license_type", "gold")); },
         Failure::value},
        {"company without its e-mail", [] { CompanyDto::from_dict(without(company(), "email")); }, Failure::missing_key},
        {"company with a null name", [] { CompanyDto::from_dict(with(company(), "name", nullptr)); },
         Failure::missing_key},
        {"company id that is no UUID", [] { CompanyDto::from_dict(with(company(), "company_id", "acme")); },
         Failure::value},
        {"company time that is no time", [] { CompanyDto::from_dict(with(company(), "created_at", "yesterday")); },
         Failure::value},
        {"company name that is an object", [] { CompanyDto::from_dict(with(company(), "name", Json::object())); },
         Failure::type},
        {"payload that is a list", [] { CompanyDto::from_dict(Json::array({company()})); }, Failure::type,
         "payload must be a dictionary."},
        {"employee without a last login",
         [] { EXPECT_FALSE(PlatformUserDto::from_dict(without(employee(), "last_login_at")).last_login_at); }},
        {"employee with the super administrator role",
         [] { PlatformUserDto::from_dict(with(employee(), "role", "super_administrator")); }, Failure::value},
        {"employee's last login with a six-digit fraction",
         [] {
             // All six digits survive, and the Z comes back as +00:00.
             const auto e = PlatformUserDto::from_dict(with(employee(), "last_login_at", "2026-03-02T10:00:00.123456Z"));
             ASSERT_TRUE(e.last_login_at);
             EXPECT_EQ(e.last_login_at->to_iso(), "2026-03-02T10:00:00.123456+00:00");
         }},
        {"time keeps its offset",
         [] {
             // The offset is part of what the record keeps: 10:30 at +01:00 is shown as written,
             // while its utc member equals that of 09:30Z. Comparing instants therefore needs utc,
             // not the shown text.
             const auto c = CompanyDto::from_dict(with(company(), "updated_at", "2026-03-01T10:30:00+01:00"));
             EXPECT_EQ(c.updated_at.to_iso(), "2026-03-01T10:30:00+01:00");
             EXPECT_EQ(c.updated_at.utc, CompanyDto::from_dict(with(company(), "updated_at", "2026-03-01T09:30:00Z"))
                                             .updated_at.utc);
         }},
        {"sign-up reply as sent",
         [] {
             const auto r = CompanyRegistrationResult::from_dict(sign_up());
             // Sent as " token-1 ", so this shows the trimming. A token of blanks is refused,
             // whereas a blank token type falls back to "bearer".
             EXPECT_EQ(r.access_token, "token-1");
             EXPECT_EQ(r.token_type, "bearer");
             EXPECT_EQ(r.account_id.to_string(), ACCOUNT_ID);
             EXPECT_EQ(r.role, PlatformUserRole::COMPANY_ADMINISTRATOR);
             // The account's status is kept as text and not turned into an enumeration, but it is
             // required: without the key the read fails.
             EXPECT_EQ(r.account_status, "active");
             EXPECT_FALSE(r.is_super_admin);
         }},
        {"sign-up reply with a blank token type",
         [] { EXPECT_EQ(CompanyRegistrationResult::from_dict(with(sign_up(), "token_type", " ")).token_type, "bearer"); }},
        {"sign-up reply whose company is a list",
         [] { CompanyRegistrationResult::from_dict(with(without(sign_up(), "account"), "company", Json::array())); },
         Failure::value, "Registration response does not contain company data."},
        {"sign-up reply without administrator and account",
         [] { CompanyRegistrationResult::from_dict(without(without(sign_up(), "administrator"), "account")); },
         Failure::value, "Registration response does not contain administrator data."},
        {"sign-up reply without account", [] { CompanyRegistrationResult::from_dict(without(sign_up(), "account")); },
         Failure::value, "Registration response does not contain account data."},
        {"sign-up reply with a blank token",
         [] { CompanyRegistrationResult::from_dict(with(sign_up(), "access_token", "  ")); }, Failure::value,
         "Registration response does not contain an access token."},
        {"sign-up reply whose account lacks the employee id",
         [] { CompanyRegistrationResult::from_dict(with_nested(sign_up(), "account", "platform_user_id", "")); },
         Failure::value, "Registered account does not contain platform_user_id."},
        {"sign-up reply whose account lacks the company id",
         [] { CompanyRegistrationResult::from_dict(without_nested(sign_up(), "account", "company_id")); },
         Failure::value, "Registered account does not contain company_id."},
        {"sign-up reply with another company id",
         [] { CompanyRegistrationResult::from_dict(with_nested(sign_up(), "account", "company_id", USER_ID)); },
         Failure::value, "Company identifiers in the registration response do not match."},
        {"sign-up reply with another administrator id",
         [] { CompanyRegistrationResult::from_dict(with_nested(sign_up(), "account", "platform_user_id", COMPANY_ID)); },
         Failure::value, "Administrator identifiers in the registration response do not match."},
        {"sign-up reply whose account has no status",
         [] { CompanyRegistrationResult::from_dict(without_nested(sign_up(), "account", "status")); },
         Failure::missing_key},
        {"provider as sent",
         [] {
             const auto p = SipProviderDto::from_dict(provider());
             EXPECT_EQ(p.port, 5060);
             // A null transport stays none; the general transport "udp" is not copied into it.
             EXPECT_FALSE(p.registration_transport);
             EXPECT_EQ(p.call_transport, SipTransport::TCP);
             EXPECT_FALSE(p.realm);
             // The flag is required, unlike is_available, where null reads as false.
             EXPECT_TRUE(p.registration_required);
             EXPECT_EQ(p.sip_uri, "sip:sip.acme.test:5060;transport=udp");
         }},
        {"provider without its registration flag",
         [] { SipProviderDto::from_dict(without(provider(), "registration_required")); }, Failure::missing_key},
        {"provider with a null availability reads false",
         [] { EXPECT_FALSE(SipProviderDto::from_dict(with(provider(), "is_available", nullptr)).is_available); }},
        {"provider transport in capitals", [] { SipProviderDto::from_dict(with(provider(), "transport", "UDP")); },
         Failure::value},
        {"provider port as text", [] { SipProviderDto::from_dict(with(provider(), "port", "5060")); }, Failure::type},
        {"SIP account as sent",
         [] {
             const auto a = SipAccountDto::from_dict(sip_account());
             EXPECT_FALSE(a.auth_username);
             EXPECT_FALSE(a.from_user);
             EXPECT_EQ(a.outbound_caller_id, "+421900000001");
             // Worked out from the desired registration state, since the payload has no key of
             // this name.
             EXPECT_FALSE(a.auto_connect);
             EXPECT_TRUE(a.has_secret);
         }},
        {"SIP account connected in capitals with blanks",
         [] {
             // The desired state is compared without regard to case or blanks around it, so "
             // Connected " counts. That is looser than the enumerations, where a transport of
             // "UDP" is refused. A missing state reads as false.
             EXPECT_TRUE(
                 SipAccountDto::from_dict(with(sip_account(), "desired_registration_state", " Connected ")).auto_connect);
         }},
        {"SIP account without a desired state",
         [] { EXPECT_FALSE(SipAccountDto::from_dict(without(sip_account(), "desired_registration_state")).auto_connect); }},
        {"SIP account without the secret and availability flags",
         [] {
             // These two flags read as false when absent, while registration_enabled in the next
             // case has to be there.
             const auto a = SipAccountDto::from_dict(without(without(sip_account(), "has_secret"), "is_available"));
             EXPECT_FALSE(a.has_secret);
             EXPECT_FALSE(a.is_available);
         }},
        {"SIP account without its registration flag",
         [] { SipAccountDto::from_dict(without(sip_account(), "registration_enabled")); }, Failure::missing_key},
        {"registration never tested",
         [] { EXPECT_EQ(SipRegistrationDto::from_dict(registration()).last_test_succeeded, std::nullopt); }},
        {"registration without the test key",
         [] {
             // A missing key gives the same result as null: no test has been made.
             EXPECT_EQ(SipRegistrationDto::from_dict(without(registration(), "last_test_succeeded")).last_test_succeeded,
                       std::nullopt);
         }},
        {"registration whose test failed stays false",
         [] {
             const auto r = SipRegistrationDto::from_dict(with(registration(), "last_test_succeeded", false));
             // The field has three states, so presence and value are checked apart. Testing the
             // optional alone for truth would pass on a failed test and on none at all alike.
             ASSERT_TRUE(r.last_test_succeeded.has_value());
             EXPECT_FALSE(*r.last_test_succeeded);
         }},
        {"registration in an unknown state", [] { SipRegistrationDto::from_dict(with(registration(), "state", "up")); },
         Failure::value},
        {"WhatsApp texts trimmed, blank ones none",
         [] {
             const auto s = WhatsAppIntegrationState::from_dict(whatsapp());
             // Ends this case if there is no integration, because the lines below go through it.
             ASSERT_TRUE(s.integration);
             EXPECT_EQ(s.integration->phone_number_id, "1234");
             EXPECT_FALSE(s.integration->phone_number);
             EXPECT_FALSE(s.integration->display_name);
             EXPECT_FALSE(s.integration->business_account_id);
             EXPECT_TRUE(s.integration->calling_enabled);
             // Null is allowed for this time, so it reads as none where a company's updated_at is
             // a plain value.
             EXPECT_FALSE(s.integration->updated_at);
             EXPECT_EQ(s.integration->provider, WhatsAppProvider::META_DIRECT);
         }},
        {"WhatsApp reply whose integration is null",
         [] { EXPECT_FALSE(WhatsAppIntegrationState::from_dict(with(whatsapp(), "integration", nullptr)).integration); }},
        {"WhatsApp reply whose integration is a list",
         [] {
             // Anything but an object is treated as no integration, without an error. Inside an
             // object the checks are strict again: an unknown provider is refused.
             EXPECT_FALSE(WhatsAppIntegrationState::from_dict(with(whatsapp(), "integration", Json::array())).integration);
         }},
        {"WhatsApp reply without connected reads false",
         [] { EXPECT_FALSE(WhatsAppIntegrationState::from_dict(without(whatsapp(), "connected")).connected); }},
        {"WhatsApp integration of an unknown provider",
         [] { WhatsAppIntegrationState::from_dict(with_nested(whatsapp(), "integration", "provider", "meta")); },
         Failure::value},
        {"call as sent",
         [] {
             const auto c = CallDto::from_dict(call());
             EXPECT_EQ(c.call_id.to_string(), CALL_ID);
             // Taken from the nested user object; the conversation object likewise gives the id
             // and the translation mode.
             EXPECT_EQ(c.user_id, "u-1");
             EXPECT_EQ(c.user_name, "Ann");
             ASSERT_TRUE(c.conversation_id);
             EXPECT_EQ(c.conversation_id->to_string(), USER_ID);
             EXPECT_EQ(c.translation_mode, "realtime");
             EXPECT_EQ(c.state, "active");
             EXPECT_EQ(c.direction, "Русский → Немецкий");
             // The payload has no origin, and that reads as an empty text, not as an error.
             EXPECT_EQ(c.origin, "");
             EXPECT_EQ(c.created_at.to_iso(), "2026-03-01T09:30:00+00:00");
             ASSERT_TRUE(c.connecting_at);
             EXPECT_FALSE(c.connected_at);
             EXPECT_EQ(c.duration_seconds, 12.5);
             EXPECT_EQ(c.metadata["operator_participant_id"], USER_ID);
             ASSERT_TRUE(c.telephony);
             EXPECT_EQ((*c.telephony)["remote_number"], "+421900000001");
             // Missing keys give empty containers here, so a caller can go over them without
             // checking first.
             EXPECT_TRUE(c.participants.empty());
             EXPECT_TRUE(c.participant_summary.empty());
         }},
        {"call without user and conversation",
         [] {
             // Both nested objects are optional. Their texts become empty and the conversation id
             // none, while the call's own id and creation time remain required.
             const auto c = CallDto::from_dict(without(without(call(), "user"), "conversation"));
             EXPECT_EQ(c.user_id, "");
             EXPECT_EQ(c.user_name, "");
             EXPECT_EQ(c.translation_mode, "");
             EXPECT_FALSE(c.conversation_id);
         }},
        {"call whose user is text and conversation id empty",
         [] {
             // A user that is text and no object is passed over as if it were missing, so "Ann"
             // does not end up as the name. An empty conversation id reads as none instead of
             // failing as a bad UUID.
             const auto c = CallDto::from_dict(with_nested(with(call(), "user", "Ann"), "conversation", "conversation_id", ""));
             EXPECT_EQ(c.user_name, "");
             EXPECT_FALSE(c.conversation_id);
         }},
        {"call with zero duration, empty failure, list telephony, null metadata",
         [] {
             // The innermost call is applied first, but the order has no effect because the four
             // keys differ.
             Json payload = with(with(with(with(call(), "duration_seconds", 0), "failure_reason", ""), "telephony",
                                      Json::array()),
                                 "metadata", nullptr);
             const auto c = CallDto::from_dict(payload);
             // Zero is a real duration and must not be taken for an absent one; just null gives
             // none, as the next case shows.
             ASSERT_TRUE(c.duration_seconds);
             EXPECT_EQ(*c.duration_seconds, 0.0);
             EXPECT_FALSE(c.failure_reason);
             // A list in place of the telephony object reads as none, while null metadata becomes
             // an empty object, so metadata can be searched without a check.
             EXPECT_FALSE(c.telephony);
             EXPECT_TRUE(c.metadata.is_object());
             EXPECT_TRUE(c.metadata.empty());
         }},
        {"call without a duration reads none",
         [] { EXPECT_FALSE(CallDto::from_dict(with(call(), "duration_seconds", nullptr)).duration_seconds); }},
        {"call with participants keeps only objects",
         [] {
             // Of the three entries the number and the text are dropped and the object stays, so
             // the size is 1.
             const auto c = CallDto::from_dict(
                 with(with(call(), "participants", Json::array({Json{{"role", "operator"}}, 3, "x"})),
                      "participant_summary", Json{{"total", 2}}));
             ASSERT_EQ(c.participants.size(), 1u);
             EXPECT_EQ(c.participants[0]["role"], "operator");
             EXPECT_EQ(c.participant_summary["total"], 2);
         }},
        {"call with its metadata as a number keeps floats apart from integers",
         [] {
             const auto c = CallDto::from_dict(with(call(), "metadata", Json{{"stt_latency_ms", 400.0}, {"turns", 400}}));
             // The float 400.0 keeps its decimal point and the integer 400 gains none, so metadata
             // can be written out again without changing the type of a number.
             EXPECT_EQ(c.metadata.dump(), R"({"stt_latency_ms":400.0,"turns":400})");
         }},
        {"call without its creation time", [] { CallDto::from_dict(without(call(), "created_at")); },
         Failure::missing_key},
        {"call without its id", [] { CallDto::from_dict(without(call(), "call_id")); }, Failure::missing_key},
        {"call with a time that is a number", [] { CallDto::from_dict(with(call(), "ended_at", 5)); }, Failure::type},
        {"invitation as sent",
         [] {
             const auto i = InvitationDto::from_dict(invitation());
             EXPECT_EQ(i.role, PlatformUserRole::OPERATOR);
             EXPECT_EQ(i.status, InvitationStatus::PENDING);
             // The null and the empty text in the payload both end up as none.
             EXPECT_FALSE(i.accepted_at);
             EXPECT_FALSE(i.cancelled_at);
             EXPECT_TRUE(i.is_pending);
             EXPECT_EQ(i.expires_at.to_iso(), "2026-03-04T09:30:00+00:00");
         }},
        {"invitation without the optional keys",
         [] {
             Json payload = invitation();
             // Removes the four keys that may be missing. The two flags then read as false, so
             // is_pending is false although the status still says pending: the reader does not
             // work the flag out from the status.
             for (const char* key : {"accepted_at", "cancelled_at", "is_expired", "is_pending"}) payload.erase(key);
             const auto i = InvitationDto::from_dict(payload);
             EXPECT_FALSE(i.accepted_at);
             EXPECT_FALSE(i.cancelled_at);
             EXPECT_FALSE(i.is_expired);
             EXPECT_FALSE(i.is_pending);
         }},
        {"invitation in an unknown status", [] { InvitationDto::from_dict(with(invitation(), "status", "revoked")); },
         Failure::value},
        {"invitation without its expiry", [] { InvitationDto::from_dict(without(invitation(), "expires_at")); },
         Failure::missing_key},
        {"invitation that is text", [] { InvitationDto::from_dict(Json("invitation")); }, Failure::type,
         "payload must be a dictionary."},
    };
    // A failed expectation does not stop the loop, so one run reports all the rows that are wrong.
    for (const auto& c : cases) run(c);
}

TEST(ClientRecords, OutboundCallRequestRefusesBlankTextsInFieldOrder) {
    const Uuid account = Uuid::random_v4();
    // The mode is left out, so the next line checks its default. Metadata is optional and stays
    // unset.
    const CreateOutboundCallData data(account, " +421900000001 ", "ru", "de");
    EXPECT_EQ(data.translation_mode(), "realtime");
    EXPECT_EQ(data.remote_number(), " +421900000001 ");  // kept as given; trimmed only when sent
    EXPECT_FALSE(data.metadata());

    struct Blank {
        std::string remote_number, source_language, target_language, translation_mode, message;
    };
    // The first row is blank throughout and still reports remote_number; the second, with that one
    // filled, reports source_language although two later ones are blank too. That fixes the order
    // of the checks. Tabs and line breaks count as blank, and a mode of one blank is refused
    // rather than replaced by the default.
    const std::vector<Blank> cases = {
        {"  ", "", "", "", "remote_number cannot be empty."},
        {"+1", " \t", "", "", "source_language cannot be empty."},
        {"+1", "ru", "\n", "realtime", "target_language cannot be empty."},
        {"+1", "ru", "de", " ", "translation_mode cannot be empty."},
    };
    for (const auto& c : cases) {
        try {
            // The refusal comes from the constructor, so a request with a blank text cannot exist
            // as an object.
            CreateOutboundCallData(account, c.remote_number, c.source_language, c.target_language, c.translation_mode);
            ADD_FAILURE() << c.message << " was not raised";
        } catch (const ValueError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST(ClientRecords, EnumerationsTravelAsTheirExactText) {
    // The text sent is in lower case with an underscore, unlike the enumerator's spelling in the
    // code.
    EXPECT_EQ(enum_value(WhatsAppProvider::META_DIRECT), "meta_direct");
    EXPECT_EQ(enum_value(PlatformUserRole::COMPANY_ADMINISTRATOR), "company_administrator");
    EXPECT_EQ(enum_from_value<SipRegistrationState>("registering"), SipRegistrationState::REGISTERING);
    // Reading does not ignore case, and an empty text has no default: both raise the error.
    EXPECT_THROW(enum_from_value<SipTransport>("Tls"), ValueError);
    EXPECT_THROW(enum_from_value<InvitationStatus>(""), ValueError);
}

TEST(ClientRecords, BackendApiErrorCarriesItsStatus) {
    const BackendApiError refused("Conflict.", 409);
    EXPECT_EQ(std::string(refused.what()), "Conflict.");
    EXPECT_EQ(refused.status_code(), 409);
    // The status is optional because some failures come without an answer from the server; here it
    // is none, not 0.
    EXPECT_EQ(BackendApiError("Backend request failed.").status_code(), std::nullopt);
}

TEST(ClientRecords, TimesKeepTheOffsetTheyWereWrittenIn) {
    struct Case {
        // The input, then the form that keeps its offset, then the same instant in UTC.
        std::string text, shown, utc;
    };
    // A fraction of .5 is padded to .500000, and a time without a fraction gets none. With a
    // negative offset the difference is added: 04:00 at -05:30 is 09:30 in UTC. With a positive
    // one it is subtracted: 23:30 at +02:00 is 21:30.
    const std::vector<Case> cases = {
        {"2026-03-01T09:30:00Z", "2026-03-01T09:30:00+00:00", "2026-03-01T09:30:00+00:00"},
        {"2026-03-01T09:30:00.5+00:00", "2026-03-01T09:30:00.500000+00:00", "2026-03-01T09:30:00.500000+00:00"},
        {"2026-03-01T04:00:00.123456-05:30", "2026-03-01T04:00:00.123456-05:30", "2026-03-01T09:30:00.123456+00:00"},
        {"2026-03-01T23:30:00+02:00", "2026-03-01T23:30:00+02:00", "2026-03-01T21:30:00+00:00"},
    };
    for (const auto& c : cases) {
        const DateTime time = DateTime::parse(c.text);
        EXPECT_EQ(time.to_iso(), c.shown) << c.text;
        // The free function takes the bare instant, which carries no offset, and so writes +00:00.
        EXPECT_EQ(to_iso(time.utc), c.utc) << c.text;
    }
    // An hour out of range, a date with the day first, a letter among the offset's digits and an
    // empty text. Each must fail as a whole instead of giving a time from the part that could be
    // read.
    for (const char* bad : {"2026-03-01T25:00:00Z", "01.03.2026 09:30", "2026-03-01T09:30:00+0x:00", ""}) {
        EXPECT_THROW(DateTime::parse(bad), ValueError) << bad;
    }
}
