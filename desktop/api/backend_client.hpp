#pragma once

// The desktop's client of the server's REST API (all but login and the invitation routes). Every
// operation is one blocking exchange over a connection of its own; a failure concerning the server
// is a BackendApiError whose message the pages show. One client may serve the GUI thread and pool
// threads at once: requests read only the base address, the time-out and the token.

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/uuid.hpp"
#include "desktop/api/models.hpp"

namespace quorvel::desktop {

class BackendClient {
public:
    static constexpr double DEFAULT_TIMEOUT_SECONDS = 5.0;

    explicit BackendClient(const std::string& base_url, double timeout_seconds = DEFAULT_TIMEOUT_SECONDS,
                           std::optional<std::string> access_token = std::nullopt);

    const std::string& base_url() const { return base_url_; }
    double timeout_seconds() const { return timeout_seconds_; }
    std::optional<std::string> access_token() const;
    bool is_authenticated() const;
    // Null or blank clears the token; the next request uses the new value.
    void set_access_token(std::optional<std::string> access_token);

    BackendHealth check_health() const;  // never throws

    CompanyRegistrationResult register_company(const RegisterCompanyData& data) const;

    CompanyList list_companies() const;
    CompanyDto get_company(const Uuid& company_id) const;
    CompanyDto create_company(const CreateCompanyData& data) const;
    CompanyDto update_company(const Uuid& company_id, const UpdateCompanyData& data) const;
    CompanyDto archive_company(const Uuid& company_id) const;

    PlatformUserList list_platform_users(const std::optional<Uuid>& company_id = std::nullopt) const;
    PlatformUserDto update_platform_user(const Uuid& user_id, const UpdatePlatformUserData& data) const;
    PlatformUserDto archive_platform_user(const Uuid& user_id) const;

    SipProviderList list_sip_providers(const Uuid& company_id) const;
    SipProviderDto create_sip_provider(const CreateSipProviderData& data) const;
    SipProviderDto update_sip_provider(const Uuid& provider_id, const UpdateSipProviderData& data) const;
    SipProviderDto activate_sip_provider(const Uuid& provider_id) const;
    SipProviderDto suspend_sip_provider(const Uuid& provider_id) const;
    SipProviderDto archive_sip_provider(const Uuid& provider_id) const;

    SipAccountList list_sip_accounts(const Uuid& provider_id) const;
    SipAccountDto create_sip_account(const Uuid& provider_id, const CreateSipAccountData& data) const;
    SipAccountDto update_sip_account(const Uuid& account_id, const UpdateSipAccountData& data) const;
    // Sent exactly as given; an empty secret is refused before any request ("secret cannot be empty.").
    SipAccountDto change_sip_account_secret(const Uuid& account_id, const std::string& secret) const;
    SipAccountDto activate_sip_account(const Uuid& account_id) const;
    SipAccountDto suspend_sip_account(const Uuid& account_id) const;
    SipAccountDto archive_sip_account(const Uuid& account_id) const;

    SipRegistrationDto get_sip_registration(const Uuid& account_id) const;
    SipRegistrationDto test_sip_registration(const Uuid& account_id) const;
    SipRegistrationDto register_sip_account_runtime(const Uuid& account_id) const;
    SipRegistrationDto unregister_sip_account_runtime(const Uuid& account_id) const;

    WhatsAppIntegrationState get_whatsapp_integration(const Uuid& company_id) const;
    WhatsAppIntegrationState create_whatsapp_integration(const Uuid& company_id) const;

    // Copies of the objects under "items", in reply order; no record is built.
    std::vector<Json> list_call_dial_options() const;
    CallDto create_outbound_call(const CreateOutboundCallData& data) const;
    // The most calls the server answers in one page.
    static constexpr std::size_t MAX_CALLS_PER_PAGE = 200;
    // One page of the calls the account may see, newest first.
    CallList list_calls(std::size_t limit = MAX_CALLS_PER_PAGE, std::size_t offset = 0) const;
    CallDto get_call(const Uuid& call_id) const;
    CallDto pause_call(const Uuid& call_id) const;
    CallDto resume_call(const Uuid& call_id) const;
    CallDto mute_call(const Uuid& call_id) const;
    CallDto unmute_call(const Uuid& call_id) const;
    // The digit trimmed and upper-cased; anything but one of 0-9, *, #, A-D is refused before any
    // request ("Unsupported DTMF digit.").
    CallDto send_call_dtmf(const Uuid& call_id, const std::string& digit) const;
    CallDto complete_call(const Uuid& call_id) const;

private:
    using Query = std::vector<std::pair<std::string, std::string>>;

    struct Reply {
        int status = 0;
        std::string body;
    };

    Reply request(const std::string& method, const std::string& path, const std::optional<Json>& body = std::nullopt,
                  const Query& query = {}, bool authorize = true) const;
    Json read_json_object(const Reply& reply) const;
    template <typename Item>
    RecordList<Item> read_list(const Reply& reply, const char* message) const;

    std::string base_url_;
    double timeout_seconds_;
    mutable std::mutex token_mutex_;
    std::optional<std::string> access_token_;
};

}  // namespace quorvel::desktop
