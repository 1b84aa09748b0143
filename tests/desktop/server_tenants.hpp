#pragma once

// The real server for a desktop test suite (one per suite) and tenants seeded through its public
// API only, the way people come to exist on it: a company signs up, its administrator invites,
// the invited person registers by the token and signs in.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "common/json.hpp"
#include "common/uuid.hpp"
#include "desktop/api/backend_client.hpp"
#include "desktop/api/invitation_client.hpp"
#include "desktop/auth/backend_auth_service.hpp"
#include "desktop/net/http_exchange.hpp"
#include "tests/support/kamailio_registrar.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/test_paths.hpp"

namespace quorvel::testing {

struct SeededTenant {
    desktop::CompanyRegistrationResult registration;
    std::string admin_email;
    std::string admin_password;
    Uuid company_id() const { return registration.company_id; }
    const std::string& admin_token() const { return registration.access_token; }
};

struct SeededEmployee {
    std::string email;
    std::string password;
    std::string token;
    Uuid platform_user_id;
};

// A new company with its administrator, signed up on the server at `base_url`; `tag` keeps names
// and e-mails apart between tests.
inline SeededTenant seed_company(const std::string& base_url, const std::string& tag) {
    SeededTenant tenant;
    tenant.admin_email = "admin-" + tag + "@" + tag + ".test";
    tenant.admin_password = "Admin-Pass-" + tag + "-1";
    tenant.registration = desktop::BackendClient(base_url, 10.0).register_company(desktop::RegisterCompanyData{
        "Company " + tag, std::nullopt, "office@" + tag + ".test", "Admin " + tag, tenant.admin_email,
        tenant.admin_password});
    return tenant;
}

// Invites, registers by the token and signs in.
inline SeededEmployee seed_employee(const std::string& base_url, const SeededTenant& tenant, const std::string& name,
                                    desktop::PlatformUserRole role, const std::string& password = "") {
    SeededEmployee employee;
    employee.email = name + "@" + tenant.registration.company.email.substr(tenant.registration.company.email.find('@') + 1);
    employee.password = password.empty() ? "Employee-Pass-" + name + "-1" : password;
    const desktop::InvitationClient invitations(base_url, tenant.admin_token());
    const auto created =
        invitations.create_invitation(desktop::CreateInvitationData{tenant.company_id(), employee.email, role, 72});
    desktop::HttpExchangeRequest request;
    request.method = "POST";
    request.url = base_url + "/api/invitations/token/" + created.token + "/register";
    request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
    request.body = Json{{"display_name", "Person " + name}, {"password", employee.password}}.dump();
    request.timeout_seconds = 30.0;
    const auto reply = desktop::perform_http_exchange(request);
    if (reply.status != 201) throw std::runtime_error("registration by invitation failed: " + reply.body);
    const auto session = desktop::BackendAuthService(base_url, 30.0).authenticate(employee.email, employee.password);
    employee.token = session.access_token;
    employee.platform_user_id = Uuid::parse(session.platform_user_id);
    return employee;
}

// The server with simulated telephony, whose calls are answered after `answer_delay_seconds`.
inline ServerProcess::Options simulated_server_options(int answer_delay_seconds = 0) {
    ServerProcess::Options options;
    options.binary = QUORVEL_SERVER_BINARY;
    options.settings = {{"CALL_TELEPHONY_MODE", "simulated"},
                        {"CALL_SIMULATED_ANSWER_DELAY_SECONDS", std::to_string(answer_delay_seconds)},
                        {"EMAIL_DELIVERY_MODE", "console"},
                        {"SIP_SOCKET_TIMEOUT_SECONDS", "2"},
                        {"SIP_REGISTRATION_EXPIRES", "120"}};
    return options;
}

class DesktopServerSuite : public ::testing::Test {
protected:
    static ServerProcess::Options server_options() { return simulated_server_options(); }

    static void start_server(ServerProcess::Options options = server_options()) {
        if (!server_) server_ = std::make_unique<ServerProcess>(std::move(options));
    }
    static void stop_server() { server_.reset(); }

    static ServerProcess& server() { return *server_; }
    static std::string base_url() { return server_->base_url(); }

    static desktop::BackendClient client(const std::string& token = "") {
        return desktop::BackendClient(base_url(), 10.0, token.empty() ? std::nullopt : std::optional<std::string>(token));
    }

    static std::string super_admin_token() {
        return desktop::BackendAuthService(base_url(), 30.0)
            .authenticate(server_->super_admin_email(), server_->super_admin_password())
            .access_token;
    }

    // A new company with its administrator; `tag` keeps names and e-mails apart between tests.
    static SeededTenant sign_up(const std::string& tag) { return seed_company(base_url(), tag); }

    // Invites, registers by the token and signs in.
    static SeededEmployee hire(const SeededTenant& tenant, const std::string& name, desktop::PlatformUserRole role,
                               const std::string& password = "") {
        return seed_employee(base_url(), tenant, name, role, password);
    }

    // Kamailio where it is installed; under CI a missing registrar fails instead of skipping.
    static bool registrar_available() {
        if (KamailioRegistrar::available()) return true;
        const char* ci = std::getenv("CI");
        if (ci && std::string(ci) == "true") ADD_FAILURE() << "kamailio is required under CI=true";
        return false;
    }

private:
    static inline std::unique_ptr<ServerProcess> server_;
};

}  // namespace quorvel::testing
