/*
 * Runs the composed server against a live kamailio registrar and checks each SIP registration step
 * from two sides: the HTTP answers and the registrar's own location dump. The fixture creates one
 * company and one provider pointing at the registrar's port; each test then adds an account with a
 * right or a wrong secret and drives it through the registration routes. Two tests also stop and
 * start the server, so the wish stored with the account has to carry the registration across.
 * After each test the captured log is searched for the secrets.
 */
#include <gtest/gtest.h>

#include <string>

#include "backend_fixture.hpp"
#include "tests/support/kamailio_registrar.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/peer_requirement.hpp"

using namespace quorvel;
using namespace quorvel::testing;

namespace {

// Alice's secret is known to the registrar and the wrong one is not. Both are unusual texts, so
// finding either in a body or a log line can only mean that it leaked.
const std::string SIP_SECRET = "Kam-Secret-5521";
const std::string WRONG_SECRET = "Not-The-Secret-9";

// The composed server and a real registrar: a company administrator drives the registration of an
// account over HTTP, and the registrar's location table shows what really happened.
class SipRegistrationOverHttp : public BackendServerTest {
protected:
    void SetUp() override {
        QUORVEL_REQUIRE_PEER(KamailioRegistrar::available(), "kamailio");
        KamailioRegistrar::Options options;
        // Bob's real secret differs from WRONG_SECRET, so an account created for bob is first
        // refused and can later be repaired by storing the real one.
        options.subscribers = {{"alice", SIP_SECRET}, {"bob", "Bob-Secret-1234"}};
        registrar = std::make_unique<KamailioRegistrar>(options);
        // Set before start(), so that the settings are in place when the server is composed.
        env.set("SIP_SOCKET_TIMEOUT_SECONDS", "2").set("SIP_REGISTRATION_EXPIRES", "120");
        start();
        acme = sign_up("acme");
        acme_id = acme.company["company_id"].get<std::string>();
        const auto provider = post("/api/sip/providers",
                                   Json{{"company_id", acme_id}, {"name", "Loopback kamailio"}, {"host", "127.0.0.1"},
                                        {"port", registrar->sip_port()}, {"transport", "udp"}, {"realm", "kamailio.test"}},
                                   acme.token);
        // A fatal failure here makes GoogleTest skip the test body, which could do nothing useful
        // without a provider id.
        ASSERT_EQ(provider.status, 201) << provider.body;
        provider_id = provider.json()["provider_id"].get<std::string>();
    }

    // The server stops before the log is searched, so lines written while it shuts down are
    // searched too. GoogleTest calls this even when SetUp ended early.
    void TearDown() override {
        stop();
        for (const auto& line : capture.lines()) {
            EXPECT_EQ(line.find(SIP_SECRET), std::string::npos) << line;
            EXPECT_EQ(line.find(WRONG_SECRET), std::string::npos) << line;
        }
    }

    std::string create_account(const std::string& username, const std::string& secret) {
        const auto response = post("/api/sip/providers/" + provider_id + "/accounts",
                                   Json{{"name", "Line " + username}, {"username", username}, {"secret", secret}},
                                   acme.token);
        // An ASSERT macro cannot be used in a function that returns a value, so a wrong status is
        // only recorded here and the account id is still read.
        EXPECT_EQ(response.status, 201) << response.body;
        EXPECT_EQ(response.body.find(secret), std::string::npos);
        return response.json()["account_id"].get<std::string>();
    }

    // Sends one registration command and searches the raw answer for both secrets, so refusals and
    // error texts are covered as well as successes.
    HttpTestResponse action(const std::string& account_id, const std::string& name) {
        const auto response = post("/api/sip/accounts/" + account_id + "/registration/" + name, Json(), acme.token);
        EXPECT_EQ(response.body.find(SIP_SECRET), std::string::npos);
        EXPECT_EQ(response.body.find(WRONG_SECRET), std::string::npos);
        return response;
    }
    Json registration(const std::string& account_id) {
        return get("/api/sip/accounts/" + account_id + "/registration", acme.token).json();
    }
    // Reads the stored wish from the account itself, while registration() reads the outcome. The
    // two may differ: a refused account is "connected" here and "failed" there.
    std::string desired(const std::string& account_id) {
        return get("/api/sip/accounts/" + account_id, acme.token).json()["desired_registration_state"];
    }
    bool bound(const std::string& username) {
        return registrar->dump_locations().find("sip:" + username + "@127.0.0.1") != std::string::npos;
    }

    // Built with the fixture, before SetUp runs, so the log of the first start is captured too. As
    // the first member declared here it is also the last of them destroyed.
    LogCapture capture;
    std::unique_ptr<KamailioRegistrar> registrar;
    SignedUp acme;
    std::string acme_id, provider_id;
};

TEST_F(SipRegistrationOverHttp, RegisterReadTestUnregisterAndRestoreAfterRestart) {
    const std::string id = create_account("alice", SIP_SECRET);

    const auto registered = action(id, "register");
    ASSERT_EQ(registered.status, 200) << registered.body;
    EXPECT_EQ(registered.json()["state"], "registered");
    EXPECT_EQ(registered.json()["is_registered"], true);
    EXPECT_NE(registered.json()["registered_at"], nullptr);
    EXPECT_EQ(registration(id)["state"], "registered");
    EXPECT_EQ(desired(id), "connected");
    EXPECT_TRUE(bound("alice")) << registrar->dump_locations();

    const auto tested = action(id, "test");
    ASSERT_EQ(tested.status, 200) << tested.body;
    EXPECT_EQ(tested.json()["last_test_succeeded"], true);
    EXPECT_EQ(tested.json()["state"], "registered");
    EXPECT_NE(tested.json()["last_test_at"], nullptr);

    // Unregister really removes the binding the registration made.
    const auto unregistered = action(id, "unregister");
    // The wish must turn to "disconnected" along with the state; otherwise a restart would
    // register the account again.
    ASSERT_EQ(unregistered.status, 200) << unregistered.body;
    EXPECT_EQ(unregistered.json()["state"], "offline");
    EXPECT_EQ(desired(id), "disconnected");
    EXPECT_FALSE(bound("alice")) << registrar->dump_locations();

    // Registered again, then the server restarts: the stop removes the binding, the start restores
    // it and counts it.
    ASSERT_EQ(action(id, "register").status, 200);
    stop();
    EXPECT_FALSE(bound("alice")) << registrar->dump_locations();
    start();
    // Waiting for the restore to finish keeps the checks below from racing it. One account wished
    // to be connected, hence one started and none failed.
    EXPECT_EQ(runtime.state->startup.sip_restore.wait(), (application::RestoredRegistrations{.started = 1, .failed = 0}));
    EXPECT_EQ(registration(id)["state"], "registered");
    EXPECT_TRUE(bound("alice")) << registrar->dump_locations();
}

// A wrong secret is an outcome, not a withdrawal: the state becomes "failed" with the same text as
// the 409, while the wish stays "connected".
TEST_F(SipRegistrationOverHttp, ARefusedRegistrationIs409AndStaysWanted) {
    const std::string id = create_account("bob", WRONG_SECRET);

    const auto refused = action(id, "register");
    ASSERT_EQ(refused.status, 409) << refused.body;
    const std::string detail = refused.json()["detail"];
    EXPECT_EQ(detail, "SIP authentication failed (401 Unauthorized).");
    EXPECT_EQ(desired(id), "connected");
    const Json state = registration(id);
    EXPECT_EQ(state["state"], "failed");
    EXPECT_EQ(state["last_error"], detail);
    EXPECT_FALSE(bound("bob"));

    // The wish survives a restart: the account is tried again, and the refusal counts as a failure.
    stop();
    start();
    EXPECT_EQ(runtime.state->startup.sip_restore.wait(), (application::RestoredRegistrations{.started = 0, .failed = 1}));
    EXPECT_EQ(registration(id)["state"], "failed");

    // With the right secret the next registration goes through.
    ASSERT_EQ(post("/api/sip/accounts/" + id + "/secret", Json{{"secret", "Bob-Secret-1234"}}, acme.token).status, 200);
    EXPECT_EQ(action(id, "register").status, 200);
    EXPECT_TRUE(bound("bob"));

    // A suspended account cannot register, but it can still be unregistered.
    ASSERT_EQ(post("/api/sip/accounts/" + id + "/suspend", Json(), acme.token).status, 200);
    // The secret is right by now, so this 409 comes from the suspension alone.
    EXPECT_EQ(action(id, "register").status, 409);
    const auto off = action(id, "unregister");
    EXPECT_EQ(off.status, 200) << off.body;
    EXPECT_FALSE(bound("bob"));
}

TEST_F(SipRegistrationOverHttp, AProbeOfAnUnreachableProviderIsAFailedTestNotARefusal) {
    const std::string id = create_account("alice", SIP_SECRET);
    // Nothing answers on this TCP port.
    const auto moved = put("/api/sip/providers/" + provider_id,
                           Json{{"name", "Loopback kamailio"}, {"host", "127.0.0.1"}, {"port", 9}, {"transport", "tcp"},
                                {"realm", "kamailio.test"}, {"registration_required", true}, {"status", "active"}},
                           acme.token);
    // The account is untouched; only its provider now points to port 9 over TCP.
    ASSERT_EQ(moved.status, 200) << moved.body;
    const auto tested = action(id, "test");
    // The probe itself was carried out, so the route answers 200 and reports the failure in the
    // record. The state stays "offline" because a test is not a registration attempt.
    ASSERT_EQ(tested.status, 200) << tested.body;
    EXPECT_EQ(tested.json()["last_test_succeeded"], false);
    EXPECT_EQ(tested.json()["state"], "offline");
    EXPECT_NE(tested.json()["last_error"], nullptr);
}

}  // namespace
