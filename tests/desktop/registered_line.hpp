#pragma once

// A company with a SIP account registered with a real registrar on the server at `base_url`, and an
// operator of that company: what placing an outbound call needs. With a `far_end_uri` the registrar
// also routes the dialled numbers there (a baresip phone that answers).

#include <memory>
#include <string>

#include "common/uuid.hpp"
#include "desktop/api/backend_client.hpp"
#include "tests/desktop/server_tenants.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/kamailio_registrar.hpp"

namespace quorvel::testing {

struct RegisteredLine {
    static constexpr const char* SIP_SECRET = "Kam-Secret-7713";

    std::unique_ptr<KamailioRegistrar> registrar;
    SeededTenant tenant;
    std::shared_ptr<desktop::BackendClient> admin;
    desktop::SipProviderDto provider;
    desktop::SipAccountDto account;
    SeededEmployee operator_account;
    std::shared_ptr<desktop::BackendClient> operator_client;

    RegisteredLine(const std::string& base_url, const std::string& tag, const std::string& far_end_uri = "") {
        KamailioRegistrar::Options options;
        options.subscribers = {{"alice", SIP_SECRET}};
        options.gateway_uri = far_end_uri;
        registrar = std::make_unique<KamailioRegistrar>(options);
        tenant = seed_company(base_url, tag);
        admin = std::make_shared<desktop::BackendClient>(base_url, 10.0, tenant.admin_token());
        provider = admin->create_sip_provider(desktop::CreateSipProviderData{
            tenant.company_id(), "Loopback kamailio", "127.0.0.1", registrar->sip_port(), desktop::SipTransport::UDP,
            std::nullopt, std::nullopt, std::nullopt, "kamailio.test"});
        account = admin->create_sip_account(provider.provider_id,
                                            desktop::CreateSipAccountData{"Line alice", "alice", SIP_SECRET});
        admin->register_sip_account_runtime(account.account_id);
        operator_account = seed_employee(base_url, tenant, "op" + tag.substr(0, 6), desktop::PlatformUserRole::OPERATOR);
        operator_client = std::make_shared<desktop::BackendClient>(base_url, 10.0, operator_account.token);
    }

    ~RegisteredLine() {
        try {
            admin->unregister_sip_account_runtime(account.account_id);
        } catch (...) {
        }
    }

    // A new outbound call placed by the operator, as the calls page places it.
    desktop::CallDto place_call(const std::string& number = "+421900000001") const {
        return operator_client->create_outbound_call(desktop::CreateOutboundCallData(
            account.account_id, number, "ru", "de", "realtime",
            Json{{"source", "desktop-calls-page"}, {"translation_mode", "realtime"}}));
    }

    // The call once it has left "created" and "connecting".
    desktop::CallDto settled(const Uuid& call_id) const {
        desktop::CallDto call = operator_client->get_call(call_id);
        eventually(
            [&] {
                call = operator_client->get_call(call_id);
                return call.state != "connecting" && call.state != "created";
            },
            std::chrono::seconds(20));
        return call;
    }
};

}  // namespace quorvel::testing
