#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "backend/security/secret_encryption_service.hpp"
#include "infrastructure/sip/sqlite_sip_account_repository.hpp"
#include "infrastructure/sip/sqlite_sip_provider_repository.hpp"
#include "tests/backend/server/backend_fixture.hpp"
#include "tests/support/black_hole_registrar.hpp"
#include "tests/support/eventually.hpp"

using namespace quorvel;
using namespace quorvel::testing;

namespace {

// Companies whose registrars never answer, beside companies whose registrars are healthy: the
// exchanges of the first hold threads of the SIP exchange pool only, and only their company's
// share of it.
class SipExchangeShare : public BackendServerTest {
protected:
    SipExchangeShare() {
        // Long enough that only the registrar's release ends an exchange.
        env.set("SIP_SOCKET_TIMEOUT_SECONDS", "60");
        // And no maintenance REGISTER joins them while the test runs.
        env.set("SIP_RETRY_MIN_SECONDS", "60");
    }

    void start_small() {
        auto composition = test_composition(tree.path());
        composition.sip_exchanges = {.threads = 4, .max_queued = 8, .per_company = 2};
        auto options = server_options();
        options.worker_threads = 2;
        start(composition, options);
    }

    // A provider at the registrar's port and `count` accounts under it, stored directly.
    std::vector<std::string> store_accounts(const std::string& company_id, const BlackHoleRegistrar& registrar,
                                            int count, bool wish_connected) {
        const Uuid company = Uuid::parse(company_id);
        infrastructure::SQLiteSipProviderRepository providers(database());
        infrastructure::SQLiteSipAccountRepository accounts(database());
        const auto provider = domain::SipProvider::create(company, "PBX " + std::to_string(registrar.port()), "127.0.0.1",
                                                          registrar.port(), domain::SipTransport::UDP);
        providers.add(provider);
        const std::string secret = backend::SecretEncryptionService(TEST_FERNET_KEY).encrypt("sip-secret");
        std::vector<std::string> ids;
        for (int i = 0; i < count; ++i) {
            auto account = domain::SipAccount::create(company, provider.provider_id(), "Desk " + std::to_string(i),
                                                      "desk" + std::to_string(i), secret);
            if (wish_connected) account = account.request_registration();
            accounts.add(account);
            ids.push_back(account.account_id().to_string());
        }
        return ids;
    }

    std::future<HttpTestResponse> register_async(const std::string& account_id, const std::string& token) {
        const auto port = server->port();
        return std::async(std::launch::async, [port, account_id, token] {
            HttpTestClient own(port, EVENT_WAIT);
            return own.post_json("/api/sip/accounts/" + account_id + "/registration/register", "", bearer(token));
        });
    }
};

TEST_F(SipExchangeShare, ACompanysDeadRegistrarHoldsOnlyItsOwnShareOfExchanges) {
    start_small();
    const auto acme = sign_up("acme");
    const auto other = sign_up("other");
    BlackHoleRegistrar dead, others_registrar;
    const auto acme_accounts = store_accounts(acme.company["company_id"].get<std::string>(), dead, 4, false);
    const auto other_accounts = store_accounts(other.company["company_id"].get<std::string>(), others_registrar, 1, false);

    // Acme's two places are taken by exchanges that hang; as many as the server has workers.
    auto first = register_async(acme_accounts[0], acme.token);
    auto second = register_async(acme_accounts[1], acme.token);
    ASSERT_TRUE(eventually([&] { return dead.transactions() >= 2; }, EVENT_WAIT));

    // A third is refused at once, for every route that talks to the provider.
    for (const std::string action : {"register", "test", "unregister"}) {
        SCOPED_TRACE(action);
        const auto refused =
            post("/api/sip/accounts/" + acme_accounts[2] + "/registration/" + action, Json(), acme.token);
        EXPECT_EQ(refused.status, 429) << refused.body;
        EXPECT_EQ(refused.header("Retry-After"), "3");
        EXPECT_EQ(refused.json()["detail"],
                  "Too many SIP registration requests of this company are in progress; try again shortly.");
    }
    // The shared workers stay free, and reading a registration needs no exchange place.
    EXPECT_EQ(get("/api/auth/me", other.token).status, 200);
    EXPECT_EQ(get("/api/sip/accounts/" + acme_accounts[3] + "/registration", acme.token).status, 200);

    // Another company still reaches its own registrar meanwhile.
    auto others = register_async(other_accounts[0], other.token);
    ASSERT_TRUE(eventually([&] { return others_registrar.transactions() >= 1; }, EVENT_WAIT));
    others_registrar.release();
    const auto others_answer = others.get();
    EXPECT_EQ(others_answer.status, 200) << others_answer.body;
    EXPECT_EQ(others_answer.json()["state"], "registered");

    dead.release();
    for (auto* held : {&first, &second}) {
        const auto answer = held->get();
        EXPECT_EQ(answer.status, 200) << answer.body;
    }
    // The places come back.
    EXPECT_EQ(post("/api/sip/accounts/" + acme_accounts[2] + "/registration/test", Json(), acme.token).status, 200);
    // The stop de-registers at registrars that still answer.
    stop();
}

TEST_F(SipExchangeShare, RestoreRegistersAnotherCompanyWhileOneCompanysRegistrarsAreDead) {
    start();
    const auto acme = sign_up("acme");
    const auto other = sign_up("other");
    stop();
    BlackHoleRegistrar dead, healthy;
    healthy.release();
    store_accounts(acme.company["company_id"].get<std::string>(), dead, 6, true);
    const auto other_accounts = store_accounts(other.company["company_id"].get<std::string>(), healthy, 1, true);

    start_small();
    // The healthy account is registered while acme's accounts wait, at most two at a time.
    const Uuid healthy_account = Uuid::parse(other_accounts[0]);
    EXPECT_TRUE(eventually(
        [&] {
            const auto record = runtime.state->sip_registration_gateway->get_registration(healthy_account);
            return record && record->is_registered();
        },
        EVENT_WAIT));
    // Acme's two places are taken; its peer may count the second REGISTER only after the healthy
    // account's answer, so wait for it before checking that no third one came.
    ASSERT_TRUE(eventually([&] { return dead.transactions() >= 2; }, EVENT_WAIT));
    EXPECT_EQ(dead.transactions(), 2u);
    EXPECT_FALSE(runtime.state->startup.sip_restore.result().has_value());

    dead.release();
    EXPECT_EQ(runtime.state->startup.sip_restore.wait(), (application::RestoredRegistrations{.started = 7, .failed = 0}));
    stop();
}

}  // namespace
