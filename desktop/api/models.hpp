#pragma once

// The values in which the desktop carries the REST API's data: reply records read by `from_dict`
// from one JSON object, request records that the REST client turns into bodies, list records, the
// health record of the server probe and the one error of every failed exchange. They are the
// desktop's own types, separate from the server's records of the same names.

#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/uuid.hpp"
#include "desktop/api/backend_api_error.hpp"
#include "desktop/api/date_time.hpp"
#include "desktop/api/enumerations.hpp"

namespace quorvel::desktop {

struct CompanyDto {
    Uuid company_id;
    std::string name;
    std::optional<std::string> legal_name;
    std::string email;
    CompanyStatus status{};
    CompanyLicenseType license_type{};
    DateTime created_at;
    DateTime updated_at;

    static CompanyDto from_dict(const Json& payload);
};

struct PlatformUserDto {
    Uuid user_id;
    Uuid company_id;
    std::string name;
    std::string email;
    PlatformUserRole role{};
    PlatformUserStatus status{};
    DateTime created_at;
    DateTime updated_at;
    std::optional<DateTime> last_login_at;

    static PlatformUserDto from_dict(const Json& payload);
};

// The reply of the company sign-up; its identifiers are checked against each other when read.
struct CompanyRegistrationResult {
    std::string access_token;
    std::string token_type;
    CompanyDto company;
    PlatformUserDto administrator;
    Uuid account_id;
    Uuid platform_user_id;
    Uuid company_id;
    std::string account_email;
    std::string display_name;
    PlatformUserRole role{};
    std::string account_status;
    bool is_super_admin = false;

    static CompanyRegistrationResult from_dict(const Json& payload);
};

struct SipProviderDto {
    Uuid provider_id;
    Uuid company_id;
    std::string name;
    std::string host;
    long long port = 0;
    SipTransport transport{};
    std::optional<SipTransport> registration_transport;
    std::optional<SipTransport> call_transport;
    std::optional<std::string> outbound_proxy;
    std::optional<std::string> realm;
    bool registration_required = false;
    SipProviderStatus status{};
    std::string endpoint;
    std::string sip_uri;
    bool is_available = false;
    DateTime created_at;
    DateTime updated_at;

    static SipProviderDto from_dict(const Json& payload);
};

// Never carries the account's secret: the server sends none, and the desktop only ever writes one.
struct SipAccountDto {
    Uuid account_id;
    Uuid company_id;
    Uuid provider_id;
    std::string name;
    std::string username;
    std::optional<std::string> auth_username;
    std::optional<std::string> from_user;
    std::optional<std::string> outbound_caller_id;
    bool registration_enabled = false;
    bool auto_connect = false;  // the server keeps the account registered ("desired_registration_state")
    SipAccountStatus status{};
    bool has_secret = false;
    bool is_available = false;
    DateTime created_at;
    DateTime updated_at;

    static SipAccountDto from_dict(const Json& payload);
};

struct SipRegistrationDto {
    Uuid account_id;
    Uuid company_id;
    Uuid provider_id;
    SipRegistrationState state{};
    bool is_registered = false;
    std::optional<std::string> last_error;
    std::optional<bool> last_test_succeeded;  // nothing: never tested
    std::optional<DateTime> last_test_at;
    std::optional<DateTime> registered_at;
    DateTime updated_at;

    static SipRegistrationDto from_dict(const Json& payload);
};

struct WhatsAppIntegrationDto {
    Uuid integration_id;
    Uuid company_id;
    WhatsAppProvider provider{};
    WhatsAppIntegrationStatus status{};
    std::optional<std::string> business_account_id;
    std::optional<std::string> phone_number_id;
    std::optional<std::string> phone_number;
    std::optional<std::string> display_name;
    bool messaging_enabled = false;
    bool calling_enabled = false;
    bool inbound_calling_enabled = false;
    bool outbound_calling_enabled = false;
    bool webhook_verified = false;
    bool is_ready_for_calls = false;
    std::optional<DateTime> created_at;
    std::optional<DateTime> updated_at;

    static WhatsAppIntegrationDto from_dict(const Json& payload);
};

struct WhatsAppIntegrationState {
    bool connected = false;
    std::optional<WhatsAppIntegrationDto> integration;

    static WhatsAppIntegrationState from_dict(const Json& payload);
};

// One call. Only the id and the creation time are required; the languages and the direction are
// the server's display texts, and the participants' ids travel in the metadata.
struct CallDto {
    Uuid call_id;
    std::optional<Uuid> conversation_id;
    std::string origin;
    std::string state;
    std::string user_id;
    std::string user_name;
    std::string source_language;
    std::string target_language;
    std::string direction;
    std::string translation_mode;
    DateTime created_at;
    std::optional<DateTime> connecting_at;
    std::optional<DateTime> connected_at;
    std::optional<DateTime> started_at;
    std::optional<DateTime> paused_at;
    std::optional<DateTime> ended_at;
    std::optional<double> duration_seconds;
    std::optional<std::string> failure_reason;
    Json metadata = Json::object();
    std::optional<Json> telephony;
    std::vector<Json> participants;
    Json participant_summary = Json::object();

    static CallDto from_dict(const Json& payload);
};

template <typename Item>
struct RecordList {
    std::vector<Item> items;
    long long total = 0;
};

using CompanyList = RecordList<CompanyDto>;
using PlatformUserList = RecordList<PlatformUserDto>;
using SipProviderList = RecordList<SipProviderDto>;
using SipAccountList = RecordList<SipAccountDto>;
using CallList = RecordList<CallDto>;

// Request records: built by the pages, sent as given (only CreateOutboundCallData checks itself).

struct CreateCompanyData {
    std::string name;
    std::string email;
    std::optional<std::string> legal_name;
    CompanyLicenseType license_type{};
};

struct UpdateCompanyData {
    std::string name;
    std::string email;
    std::optional<std::string> legal_name;
    CompanyLicenseType license_type{};
    CompanyStatus status{};
};

struct UpdatePlatformUserData {
    Uuid company_id;
    std::string name;
    std::string email;
    PlatformUserRole role{};
    PlatformUserStatus status{};
};

struct RegisterCompanyData {
    std::string company_name;
    std::optional<std::string> company_legal_name;
    std::string company_email;
    std::string administrator_name;
    std::string administrator_email;
    std::string administrator_password;
};

struct CreateSipProviderData {
    Uuid company_id;
    std::string name;
    std::string host;
    long long port = 0;
    SipTransport transport{};
    std::optional<SipTransport> registration_transport;
    std::optional<SipTransport> call_transport;
    std::optional<std::string> outbound_proxy;
    std::optional<std::string> realm;
    bool registration_required = true;
};

struct UpdateSipProviderData {
    std::string name;
    std::string host;
    long long port = 0;
    SipTransport transport{};
    std::optional<SipTransport> registration_transport;
    std::optional<SipTransport> call_transport;
    std::optional<std::string> outbound_proxy;
    std::optional<std::string> realm;
    bool registration_required = true;
    SipProviderStatus status{};
};

struct CreateSipAccountData {
    std::string name;
    std::string username;
    std::string secret;
    std::optional<std::string> auth_username;
    std::optional<std::string> from_user;
    std::optional<std::string> outbound_caller_id;
    bool registration_enabled = true;
};

struct UpdateSipAccountData {
    std::string name;
    std::string username;
    std::optional<std::string> auth_username;
    std::optional<std::string> from_user;
    std::optional<std::string> outbound_caller_id;
    bool registration_enabled = true;
    std::optional<std::string> secret;  // nothing keeps the secret that the server holds
};

// Checks itself when built: the four texts must not be blank ("{field} cannot be empty."). The texts
// are kept as given; the REST client trims them when it sends them.
class CreateOutboundCallData {
public:
    CreateOutboundCallData(Uuid sip_account_id, std::string remote_number, std::string source_language,
                           std::string target_language, std::string translation_mode = "realtime",
                           std::optional<Json> metadata = std::nullopt);

    const Uuid& sip_account_id() const { return sip_account_id_; }
    const std::string& remote_number() const { return remote_number_; }
    const std::string& source_language() const { return source_language_; }
    const std::string& target_language() const { return target_language_; }
    const std::string& translation_mode() const { return translation_mode_; }
    const std::optional<Json>& metadata() const { return metadata_; }

private:
    Uuid sip_account_id_;
    std::string remote_number_;
    std::string source_language_;
    std::string target_language_;
    std::string translation_mode_;
    std::optional<Json> metadata_;
};

// The result of one server probe; never read from JSON.
struct BackendHealth {
    bool is_online = false;
    std::string status;  // "Online", "Unhealthy", "Timeout", "Offline" or "Connection error"
    std::string service;
    std::string version;
    std::string base_url;
    std::string message;
    std::optional<long long> response_time_ms;
};

}  // namespace quorvel::desktop
