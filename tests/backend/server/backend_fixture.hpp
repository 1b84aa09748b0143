#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "backend/app/backend_runtime.hpp"
#include "backend/http/http_server.hpp"
#include "backend/security/password_service.hpp"
#include "common/json.hpp"
#include "common/uuid.hpp"
#include "domain/auth/auth_account.hpp"
#include "domain/platform_users/platform_user.hpp"
#include "infrastructure/auth/sqlite_auth_account_repository.hpp"
#include "infrastructure/platform_users/sqlite_platform_user_repository.hpp"
#include "tests/backend/http/server_fixture.hpp"
#include "tests/support/http_test_client.hpp"
#include "tests/support/loopback_udp.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/security_services.hpp"
#include "tests/support/temp_dir.hpp"

namespace quorvel::testing {

inline constexpr const char* SUPER_ADMIN_EMAIL = "root@quorvel.test";
inline constexpr const char* SUPER_ADMIN_PASSWORD = "Root-Password-0001";
// 32 bytes 0x00..0x1f in URL-safe base64: a well-formed Fernet key that exists only here.
inline constexpr const char* TEST_FERNET_KEY = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// Every variable the composition reads, set to a working configuration or removed, so that the
// machine's own environment never leaks into a test.
inline void set_working_environment(ScopedEnv& env) {
    env.set("AUTH_SECRET_KEY", TEST_TOKEN_KEY)
        .set("SIP_CREDENTIAL_ENCRYPTION_KEY", TEST_FERNET_KEY)
        .set("SUPER_ADMIN_EMAIL", SUPER_ADMIN_EMAIL)
        .set("SUPER_ADMIN_PASSWORD", SUPER_ADMIN_PASSWORD)
        .set("CALL_TELEPHONY_MODE", "simulated")
        .set("EMAIL_DELIVERY_MODE", "console");
    for (const char* name : {"SUPER_ADMIN_NAME", "AUTH_ACCESS_TOKEN_MINUTES", "AUTH_TOKEN_ISSUER", "AUTH_TOKEN_AUDIENCE",
                             "SIP_CALL_TIMEOUT_SECONDS", "SIP_CALL_LOCAL_AUDIO", "SIP_CALL_RING_TIMEOUT_SECONDS", "SIP_CALL_STUN_SERVER", "CALL_SIMULATED_ANSWER_DELAY_SECONDS",
                             "CALL_RTP_ADVERTISE_HOST", "CALL_RTP_PORT_MIN", "CALL_RTP_PORT_MAX",
                             "INVITATION_REGISTRATION_URL", "OPENAI_API_KEY", "SIP_SOCKET_TIMEOUT_SECONDS",
                             "SIP_REGISTRATION_EXPIRES", "SIP_KEEPALIVE_SECONDS", "SIP_REREGISTER_RATIO",
                             "SIP_RUNTIME_TICK_SECONDS", "SIP_RETRY_MIN_SECONDS", "SIP_RETRY_MAX_SECONDS", "SMTP_HOST",
                             "SMTP_PORT", "SMTP_FROM_EMAIL", "SMTP_FROM_NAME", "SMTP_USERNAME", "SMTP_PASSWORD",
                             "SMTP_USE_TLS", "SMTP_USE_SSL", "SMTP_TIMEOUT_SECONDS"}) {
        env.unset(name);
    }
}

// A tree root as the server expects it: the web folder with its registration page.
inline void make_tree(const std::filesystem::path& root) {
    std::filesystem::create_directories(root / "backend" / "web");
    std::ofstream(root / "backend" / "web" / "register.html") << "<p>join</p>";
}

inline backend::CompositionOptions test_composition(const std::filesystem::path& root) {
    return backend::CompositionOptions{.root = root, .password_hashing = CHEAP_ARGON2, .max_concurrent_password_hashes = 2};
}

inline HeaderList bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

// The keys of a JSON object in their order.
inline std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items()) keys.push_back(item.key());
    return keys;
}

// The composed server on an ephemeral loopback port over a temporary tree, with a working
// environment; tests change the environment before start() when they need to.
class BackendServerTest : public ::testing::Test {
protected:
    BackendServerTest() {
        set_working_environment(env);
        make_tree(tree.path());
    }

    void start() { start(test_composition(tree.path()), server_options()); }

    // The same with the composition's and the server's options changed.
    void start(const backend::CompositionOptions& composition, const backend::HttpServerOptions& options) {
        runtime = backend::create_runtime(composition);
        server = std::make_unique<backend::HttpServer>(runtime.http_app, options);
        server->start();
        client = std::make_unique<HttpTestClient>(server->port());
    }

    // Telephony over SIP on loopback, with no local sound device and RTP ports of the test's own: a
    // pair for each of `calls` calls. A dial gives up after `call_timeout_seconds`. Returns the
    // environment for the test's own settings on top.
    ScopedEnv& use_sip_telephony(int calls, int call_timeout_seconds) {
        const int rtp = free_udp_port_block(2 * calls);
        return env.set("CALL_TELEPHONY_MODE", "sip")
            .set("SIP_CALL_LOCAL_AUDIO", "0")
            .set("SIP_CALL_TIMEOUT_SECONDS", std::to_string(call_timeout_seconds))
            .set("CALL_RTP_ADVERTISE_HOST", "127.0.0.1")
            .set("CALL_RTP_PORT_MIN", std::to_string(rtp))
            .set("CALL_RTP_PORT_MAX", std::to_string(rtp + 2 * calls - 2));
    }

    static backend::HttpServerOptions server_options() {
        backend::HttpServerOptions options = loopback_options();
        options.worker_threads = 4;
        return options;
    }

    void stop() {
        client.reset();
        if (server) server->stop();
        server.reset();
        runtime = {};
    }

    ~BackendServerTest() override { stop(); }

    std::filesystem::path database() const { return backend::database_path_of(tree.path()); }

    HttpTestResponse post(const std::string& target, const Json& body, const std::string& token = "") {
        return client->post_json(target, body.dump(), token.empty() ? HeaderList{} : bearer(token));
    }
    HttpTestResponse put(const std::string& target, const Json& body, const std::string& token) {
        HeaderList headers = bearer(token);
        headers.emplace_back("Content-Type", "application/json");
        return client->request("PUT", target, body.dump(), headers);
    }
    HttpTestResponse get(const std::string& target, const std::string& token = "") {
        return client->get(target, token.empty() ? HeaderList{} : bearer(token));
    }

    // The access token of a successful login; the test fails otherwise.
    std::string login(const std::string& email, const std::string& password) {
        const auto response = post("/api/auth/login", Json{{"email", email}, {"password", password}});
        EXPECT_EQ(response.status, 200) << response.body;
        return response.status == 200 ? response.json()["access_token"].get<std::string>() : std::string();
    }
    std::string super_admin_token() { return login(SUPER_ADMIN_EMAIL, SUPER_ADMIN_PASSWORD); }

    // A company signed up over the API: its JSON and its administrator's token.
    struct SignedUp {
        Json company;
        Json administrator;
        std::string token;
    };
    SignedUp sign_up(const std::string& tag, const std::string& password = STRONG_PASSWORD) {
        const auto response = post("/api/company-registration",
                                   Json{{"company_name", "Company " + tag},
                                        {"company_email", "office@" + tag + ".test"},
                                        {"administrator_name", "Admin " + tag},
                                        {"administrator_email", "admin@" + tag + ".test"},
                                        {"administrator_password", password}});
        EXPECT_EQ(response.status, 201) << response.body;
        const Json body = response.json();
        return {body["company"], body["administrator"], body["access_token"].get<std::string>()};
    }

    // An employee with its login account, stored directly (employees otherwise arrive by invitation).
    Json add_employee(const std::string& company_id, domain::PlatformUserRole role, const std::string& email,
                      const std::string& password = STRONG_PASSWORD) {
        infrastructure::SQLitePlatformUserRepository users(database());
        infrastructure::SQLiteAuthAccountRepository accounts(database());
        const auto user = domain::PlatformUser::create(Uuid::parse(company_id), "Employee " + email, email, role);
        users.add(user);
        const auto account = domain::AuthAccount::create(
            email, user.name(), backend::PasswordService(CHEAP_ARGON2).hash_password(password),
            domain::enum_from_value<domain::AuthAccountRole>(domain::to_string(role)), user.user_id(), user.company_id());
        accounts.add(account);
        return Json{{"user_id", user.user_id().to_string()}, {"email", email}};
    }

    // A company with an operator ("op@<tag>.test") and a SIP line of the company registered at the
    // registrar on loopback `port`, as a call test dials with it.
    struct SipLine {
        SignedUp company;
        std::string operator_token;
        std::string account_id;
    };
    SipLine sign_up_with_sip_line(const std::string& tag, int port, const std::string& realm,
                                  const std::string& username, const std::string& secret) {
        SipLine line{sign_up(tag), {}, {}};
        const std::string company_id = line.company.company["company_id"];
        add_employee(company_id, domain::PlatformUserRole::OPERATOR, "op@" + tag + ".test");
        line.operator_token = login("op@" + tag + ".test", STRONG_PASSWORD);
        const auto provider = post("/api/sip/providers",
                                   Json{{"company_id", company_id}, {"name", "Loopback registrar"}, {"host", "127.0.0.1"},
                                        {"port", port}, {"transport", "udp"}, {"realm", realm}},
                                   line.company.token);
        EXPECT_EQ(provider.status, 201) << provider.body;
        const auto account =
            post("/api/sip/providers/" + provider.json().value("provider_id", "") + "/accounts",
                 Json{{"name", "Line " + username}, {"username", username}, {"secret", secret}}, line.company.token);
        EXPECT_EQ(account.status, 201) << account.body;
        line.account_id = account.json().value("account_id", "");
        const auto registered =
            post("/api/sip/accounts/" + line.account_id + "/registration/register", Json(), line.company.token);
        EXPECT_EQ(registered.json()["state"], "registered") << registered.body;
        return line;
    }

    TempDir tree;
    ScopedEnv env;
    backend::BackendRuntime runtime;
    std::unique_ptr<backend::HttpServer> server;
    std::unique_ptr<HttpTestClient> client;
};

}  // namespace quorvel::testing
