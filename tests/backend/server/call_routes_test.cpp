// The call routes over the running server in simulated telephony mode: a real registrar (kamailio)
// registers the company's SIP account, and the simulated gateway answers every dial at once.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "backend_fixture.hpp"
#include "domain/platform_users/platform_user.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/kamailio_registrar.hpp"
#include "tests/support/peer_requirement.hpp"

using namespace quorvel;
using namespace quorvel::testing;
using domain::PlatformUserRole;

namespace {

// These tests drive calls through the HTTP routes as different accounts and check state changes,
// access rules, validation and what survives a restart. Setup builds a chain in which each link
// needs the one before: registrar, server, company and employees, provider, SIP account,
// registration. A dial request answers while the call is still connecting and the dial goes on in
// another thread, so tests poll the call before they control it. Most requests go through one
// sending helper, and the dial body comes from another that tests copy and alter in one place to
// provoke a refusal.
const std::string SIP_SECRET = "Kam-Secret-5521";

class CallRoutes : public BackendServerTest {
protected:
    void SetUp() override {
        // Comes first because the rest of the setup cannot work without kamailio.
        QUORVEL_REQUIRE_PEER(KamailioRegistrar::available(), "kamailio");
        KamailioRegistrar::Options options;
        // The user name and secret must match the SIP account created below, or the registration
        // at the end of the setup would be rejected.
        options.subscribers = {{"alice", SIP_SECRET}};
        registrar = std::make_unique<KamailioRegistrar>(options);
        // The zero delay removes the simulated ringing time, but not the thread change, so tests
        // still have to wait for the active state.
        env.set("SIP_SOCKET_TIMEOUT_SECONDS", "5").set("CALL_SIMULATED_ANSWER_DELAY_SECONDS", "0");
        start();
        acme = sign_up("acme");
        acme_id = acme.company["company_id"];
        other = sign_up("other");
        add_employee(acme_id, PlatformUserRole::OPERATOR, "op1@acme.test");
        add_employee(acme_id, PlatformUserRole::OPERATOR, "op2@acme.test");
        add_employee(acme_id, PlatformUserRole::SUPERVISOR, "sup@acme.test");
        operator1 = login("op1@acme.test", STRONG_PASSWORD);
        operator2 = login("op2@acme.test", STRONG_PASSWORD);
        supervisor = login("sup@acme.test", STRONG_PASSWORD);

        // The provider points at the port this registrar instance listens on, and its id is part
        // of the path that creates the account.
        const auto provider = post("/api/sip/providers",
                                   Json{{"company_id", acme_id}, {"name", "Loopback kamailio"}, {"host", "127.0.0.1"},
                                        {"port", registrar->sip_port()}, {"transport", "udp"}, {"realm", "kamailio.test"}},
                                   acme.token);
        // A fatal failure in SetUp keeps GoogleTest from running the test body, so no test works
        // with an empty provider or account id.
        ASSERT_EQ(provider.status, 201) << provider.body;
        provider_id = provider.json()["provider_id"];
        const auto account = post("/api/sip/providers/" + provider_id + "/accounts",
                                  Json{{"name", "Line alice"}, {"username", "alice"}, {"secret", SIP_SECRET}},
                                  acme.token);
        ASSERT_EQ(account.status, 201) << account.body;
        account_id = account.json()["account_id"];
        const auto registered = post("/api/sip/accounts/" + account_id + "/registration/register", Json(), acme.token);
        ASSERT_EQ(registered.status, 200) << registered.body << registrar->log();
        // A 200 only says that the request was handled. The state shows that the registrar
        // accepted the account, which dialling relies on.
        ASSERT_EQ(registered.json()["state"], "registered") << registered.body;
    }

    // A null body is sent as an empty string without a Content-Type header. An empty JSON object
    // would count as a body and go out as "{}".
    HttpTestResponse send(const std::string& method, const std::string& target, const std::string& token,
                          const Json& body = nullptr) {
        HeaderList headers = bearer(token);
        if (!body.is_null()) headers.emplace_back("Content-Type", "application/json");
        return client->request(method, target, body.is_null() ? "" : body.dump(), headers);
    }

    // A valid dial request. The default number contains spaces on purpose of the tests that dial
    // with it unchanged, so spaced input is accepted as well.
    Json outbound_body(const std::string& number = "+421 900 123 456") const {
        return Json{{"sip_account_id", account_id}, {"remote_number", number}, {"source_language", "ru"},
                    {"target_language", "de"}, {"metadata", {{"source", "desktop-calls-page"}}}};
    }

    // Places a call as the given account and follows it until the dial thread made it active.
    Json active_call(const std::string& token) {
        const auto placed = send("POST", "/api/v1/calls/outbound", token, outbound_body());
        // A function that returns a value cannot use ASSERT, because GoogleTest's fatal checks
        // return without one. The failure is recorded and the code goes on.
        EXPECT_EQ(placed.status, 201) << placed.body;
        const std::string id = placed.json()["call_id"];
        // Any state other than connecting ends the wait, so a failed dial is returned at once
        // instead of using up the time limit.
        return follow(id, token, [](const Json& call) { return call["state"] != "connecting"; });
    }

    // Reads the call until it satisfies the predicate (the dial runs on a thread of its own).
    Json follow(const std::string& call_id, const std::string& token, const std::function<bool(const Json&)>& done) {
        Json call;
        const bool reached = eventually(
            [&] {
                call = get("/api/v1/calls/" + call_id, token).json();
                return done(call);
            },
            std::chrono::seconds(20));
        EXPECT_TRUE(reached) << "the call never got there: " << call.dump();
        return call;
    }

    // Held by the fixture so that the registrar outlives setup and stays available to the test
    // body.
    std::unique_ptr<KamailioRegistrar> registrar;
    SignedUp acme, other;
    std::string acme_id, provider_id, account_id;
    std::string operator1, operator2, supervisor;
};

// The steps build on one another: DTMF needs the call resumed after the pause, and the list
// filters at the end need it completed.
TEST_F(CallRoutes, AnOperatorDialsControlsAndEndsASimulatedCall) {
    const auto options = get("/api/v1/calls/dial-options", operator1);
    ASSERT_EQ(options.status, 200) << options.body;
    EXPECT_EQ(options.json()["total"], 1);
    EXPECT_EQ(options.json()["items"][0]["sip_account_id"], account_id);
    EXPECT_EQ(options.json()["items"][0]["is_registered"], true);
    // Searches the raw body rather than one field, so the secret would be found wherever it
    // appeared in the answer.
    EXPECT_EQ(options.body.find(SIP_SECRET), std::string::npos);

    // The body's metadata cannot make the call someone else's.
    Json body = outbound_body();
    body["metadata"]["company_id"] = other.company["company_id"];
    const auto placed = send("POST", "/api/v1/calls/outbound", operator1, body);
    ASSERT_EQ(placed.status, 201) << placed.body;
    const Json connecting = placed.json();
    // Even without an answer delay the POST reports the call as placed, not as answered. Only
    // later reads show it active.
    EXPECT_EQ(connecting["state"], "connecting");
    EXPECT_EQ(connecting["telephony"]["company_id"], acme_id);
    // The request carried no user name, so the server takes it from the operator's account.
    EXPECT_EQ(connecting["user"]["user_name"], "Employee op1@acme.test");
    EXPECT_TRUE(connecting["metadata"].contains("operator_participant_id"));
    EXPECT_TRUE(connecting["metadata"].contains("client_participant_id"));
    const std::string id = connecting["call_id"];

    // Reading the state with a default keeps the predicate from throwing when an answer has no
    // such key; the wait simply goes on.
    const Json active = follow(id, operator1, [](const Json& c) { return c.value("state", "") == "active"; });
    EXPECT_FALSE(active["telephony"]["transport_call_id"].is_null());
    EXPECT_EQ(active["metadata"]["local_media_host"], "127.0.0.1");
    EXPECT_TRUE(active["metadata"]["local_media_port"].is_number_integer());

    const auto paused = send("POST", "/api/v1/calls/" + id + "/pause", operator1);
    ASSERT_EQ(paused.status, 200) << paused.body;
    EXPECT_EQ(paused.json()["state"], "paused");
    EXPECT_EQ(paused.json()["metadata"]["media_held"], true);
    // The digit itself is valid, so the refusal is a 409 about the state of the call and not a 422
    // about the input.
    const auto dtmf_on_hold = send("POST", "/api/v1/calls/" + id + "/dtmf", operator1, Json{{"digit", "5"}});
    EXPECT_EQ(dtmf_on_hold.status, 409);
    EXPECT_EQ(dtmf_on_hold.json()["message"], "DTMF can only be sent during an active call.");
    EXPECT_EQ(send("POST", "/api/v1/calls/" + id + "/resume", operator1).json()["state"], "active");
    EXPECT_EQ(send("POST", "/api/v1/calls/" + id + "/mute", operator1).json()["metadata"]["microphone_muted"], true);
    EXPECT_EQ(send("POST", "/api/v1/calls/" + id + "/unmute", operator1).json()["metadata"]["microphone_muted"],
              false);
    // Surrounding spaces and lower case are accepted: " b " stands for the DTMF key B.
    EXPECT_EQ(send("POST", "/api/v1/calls/" + id + "/dtmf", operator1, Json{{"digit", " b "}}).status, 200);
    // DTMF letters end at D, so "E" is refused, as are two characters at once and an empty string.
    for (const std::string digit : {"E", "12", ""}) {
        EXPECT_EQ(send("POST", "/api/v1/calls/" + id + "/dtmf", operator1, Json{{"digit", digit}}).status, 422)
            << digit;
    }

    const auto summary = get("/api/v1/calls/summary", operator1);
    // Compares the whole object, so a missing or additional counter fails the test too. Unlike
    // calls merely stored in the database, one placed through the running server is counted.
    EXPECT_EQ(summary.json(), (Json{{"calls_count", 1}, {"active_calls_count", 1}, {"paused_calls_count", 0},
                                    {"finished_calls_count", 0}}));

    const auto completed = send("POST", "/api/v1/calls/" + id + "/complete", operator1);
    ASSERT_EQ(completed.status, 200) << completed.body;
    EXPECT_EQ(completed.json()["state"], "completed");
    EXPECT_FALSE(completed.json()["ended_at"].is_null());

    const auto listed = get("/api/v1/calls", operator1).json();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["call_id"], id);
    // The filter names a group and not a literal state: a call whose state is "completed" is found
    // under "finished".
    EXPECT_EQ(get("/api/v1/calls?state=finished", operator1).json().size(), 1u);
    EXPECT_EQ(get("/api/v1/calls?state=active", operator1).json().size(), 0u);
}

TEST_F(CallRoutes, EachAccountSeesOnlyTheCallsItMay) {
    // The call belongs to the first operator. The other accounts differ from it in role or
    // company, and that alone decides the answers below.
    const Json call = active_call(operator1);
    const std::string id = call["call_id"];
    const std::string path = "/api/v1/calls/" + id;

    EXPECT_EQ(get(path, operator1).status, 200);
    EXPECT_EQ(get(path, supervisor).status, 200);
    EXPECT_EQ(get(path, acme.token).status, 200);
    const auto colleague = get(path, operator2);
    EXPECT_EQ(colleague.status, 403);
    EXPECT_EQ(colleague.json()["detail"], "Operator can access only their own calls.");
    const auto foreign = get(path, other.token);
    EXPECT_EQ(foreign.status, 403);
    EXPECT_EQ(foreign.json()["detail"], "Access to another company call is forbidden.");
    // The super admin belongs to no company, so it is refused on these routes as a whole, even for
    // a call that exists.
    const std::string root = super_admin_token();
    for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/api/v1/calls"}, {"GET", path}, {"GET", "/api/v1/calls/summary"},
             {"GET", "/api/v1/calls/dial-options"}, {"POST", path + "/complete"}, {"DELETE", "/api/v1/calls/finished"}}) {
        const auto refused = send(method, target, root);
        EXPECT_EQ(refused.status, 403) << method << " " << target;
        EXPECT_EQ(refused.json()["detail"], "A company account is required.") << method << " " << target;
    }
    // Controls are refused to those who may not see the call, and change nothing.
    EXPECT_EQ(send("POST", path + "/complete", operator2).status, 403);
    EXPECT_EQ(send("POST", path + "/pause", other.token).status, 403);
    // Read back as the owner, because the two refused accounts could not see whether their
    // requests had changed anything.
    EXPECT_EQ(get(path, operator1).json()["state"], "active");

    EXPECT_EQ(get("/api/v1/calls", operator1).json().size(), 1u);
    EXPECT_EQ(get("/api/v1/calls", supervisor).json().size(), 1u);
    EXPECT_EQ(get("/api/v1/calls", operator2).json().size(), 0u);
    EXPECT_EQ(get("/api/v1/calls", other.token).json().size(), 0u);
    EXPECT_EQ(get("/api/v1/calls/summary", operator2).json()["calls_count"], 0);
    EXPECT_EQ(get("/api/v1/calls/summary", supervisor).json()["calls_count"], 1);

    // Clearing finished calls as another operator leaves this one in place.
    send("POST", path + "/complete", operator1);
    // The answer lists the calls that were removed, so an empty array means that nothing was
    // cleared. The call had to be completed first, or it would not have been a candidate for
    // anyone.
    EXPECT_EQ(send("DELETE", "/api/v1/calls/finished", operator2).json().size(), 0u);
    EXPECT_EQ(get(path, operator1).status, 200);
    const auto cleared = send("DELETE", "/api/v1/calls/finished", operator1);
    ASSERT_EQ(cleared.json().size(), 1u);
    EXPECT_EQ(cleared.json()[0]["call_id"], id);
    // The owner now gets 404 instead of 403: clearing removed the call itself and did not just
    // hide it from the list.
    const auto gone = get(path, operator1);
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(gone.json(), (Json{{"error", "call_not_found"}, {"message", "Call was not found: " + id + "."},
                                 {"path", path}}));
}

TEST_F(CallRoutes, IdsStatesAndBodiesAreChecked) {
    const auto legacy = send("POST", "/api/v1/calls", acme.token,
                             Json{{"user_name", "Walk-in"}, {"source_language", "ru"}, {"target_language", "en"}});
    ASSERT_EQ(legacy.status, 201) << legacy.body;
    EXPECT_TRUE(legacy.json()["telephony"].is_null());
    const std::string legacy_id = legacy.json()["call_id"];
    // Access follows the company in the telephony part, which this call lacks, so even the account
    // that created it is refused.
    EXPECT_EQ(get("/api/v1/calls/" + legacy_id, acme.token).json()["detail"],
              "This call is not assigned to a company telephony context.");
    EXPECT_EQ(send("POST", "/api/v1/calls/" + legacy_id + "/complete", acme.token).status, 403);

    const auto bad_id = get("/api/v1/calls/not-a-uuid", acme.token);
    EXPECT_EQ(bad_id.status, 422);
    EXPECT_EQ(bad_id.json()["error"], "invalid_value");
    // A well-formed id that no call has is reported as not found, while the malformed one above is
    // an invalid value.
    EXPECT_EQ(get("/api/v1/calls/" + Uuid::random_v4().to_string(), acme.token).json()["error"], "call_not_found");
    // The word "summary" sits where a call id could stand. If the route with an id took it, the
    // answer would be the 422 for malformed ids.
    EXPECT_EQ(get("/api/v1/calls/summary", acme.token).status, 200);
    const auto bad_state = get("/api/v1/calls?state=ringing", acme.token);
    EXPECT_EQ(bad_state.status, 422);
    EXPECT_EQ(bad_state.json()["message"], "Invalid call state filter: 'ringing'.");

    const std::string unknown = Uuid::random_v4().to_string();
    // The company named here is the caller's own, so it is the unknown top-level field that is
    // refused, not its value. Inside the metadata the same key is accepted.
    Json extra = outbound_body();
    extra["company_id"] = acme_id;
    // Each row starts from a valid body and changes one thing, so the refusal has a single cause.
    // An empty text means that only the status is compared.
    const std::vector<std::tuple<Json, int, std::string>> refusals = {
        {[&] { Json b = outbound_body(); b["sip_account_id"] = unknown; return b; }(), 404,
         "SIP account " + unknown + " was not found."},
        {outbound_body("sip:2001@example.test"), 422, "remote_number must be a phone number or SIP extension, not a SIP URI."},
        {[&] { Json b = outbound_body(); b["target_language"] = "ru"; return b; }(), 422, ""},
        {extra, 422, ""},
    };
    for (const auto& [body, status, text] : refusals) {
        const auto refused = send("POST", "/api/v1/calls/outbound", operator1, body);
        EXPECT_EQ(refused.status, status) << refused.body;
        if (!text.empty()) {
            const Json answer = refused.json();
            // Refusals come in two shapes, with the text under "detail" or under "message", and
            // the table covers both.
            EXPECT_EQ(answer.contains("detail") ? answer["detail"] : answer["message"], text) << refused.body;
        }
    }
    // Another company may not dial from this account.
    const auto foreign = send("POST", "/api/v1/calls/outbound", other.token, outbound_body());
    EXPECT_EQ(foreign.status, 403);
    EXPECT_EQ(foreign.json()["detail"], "SIP account belongs to another company.");
    // A suspended account cannot dial.
    ASSERT_EQ(send("POST", "/api/sip/accounts/" + account_id + "/suspend", acme.token).status, 200);
    // The suspension comes after the other refusals because it blocks dialling from this account
    // for the rest of the test.
    const auto suspended = send("POST", "/api/v1/calls/outbound", operator1, outbound_body());
    EXPECT_EQ(suspended.status, 409);
    EXPECT_EQ(suspended.json()["message"], "Only an active SIP account can place calls.");
    // None of the refused dials left a call behind. The call without telephony created at the
    // start does exist, but company lists leave it out.
    EXPECT_EQ(get("/api/v1/calls", acme.token).json().size(), 0u);
}

TEST_F(CallRoutes, ClientMetadataCannotPreFillKeysTheServerWrites) {
    const Json legacy = {{"user_name", "Walk-in"}, {"source_language", "ru"}, {"target_language", "en"},
                         {"metadata", {{"note", "kept"}}}};
    for (const std::string key : {"transcript", "live_translation", "realtime_metrics", "sip_ai_bridge",
                                  "sip_ai_bridge_error", "sip_ai_bridge_interruptions", "remote_hangup",
                                  "remote_hangup_reason", "operator_participant_id", "local_media_port",
                                  "translation_pipeline", "end_to_end_latency_ms"}) {
        // Names the key in a failure message, since the checks below look the same for each turn
        // of the loop.
        SCOPED_TRACE(key);
        Json forged_legacy = legacy;
        forged_legacy["metadata"][key] = "forged";
        Json forged_outbound = outbound_body();
        // The forged value is an empty array here and a string in the other body, so the refusal
        // must depend on the key and not on the type of its value.
        forged_outbound["metadata"][key] = Json::array();
        for (const auto& [target, body] : {std::pair{std::string("/api/v1/calls"), forged_legacy},
                                           std::pair{std::string("/api/v1/calls/outbound"), forged_outbound}}) {
            const auto refused = send("POST", target, operator1, body);
            ASSERT_EQ(refused.status, 422) << refused.body;
            const Json detail = refused.json()["detail"];
            // Exactly one error: the harmless "note" and "source" keys sent along must not be
            // reported.
            ASSERT_EQ(detail.size(), 1u) << refused.body;
            // The location is the path to the offending key, for example body, metadata,
            // transcript.
            EXPECT_EQ(detail[0]["loc"], (Json{"body", "metadata", key}));
            EXPECT_EQ(detail[0]["msg"], "Metadata key '" + key + "' is written by the server and cannot be set by a client.");
        }
    }
    EXPECT_EQ(get("/api/v1/calls", acme.token).json().size(), 0u);

    // Keys of the client's own pass as sent, the look-alikes of server keys included.
    Json own = legacy;
    // This key begins with the server's "transcript", so it would be refused if keys were compared
    // by prefix instead of as a whole.
    own["metadata"]["transcript_language"] = "ru";
    const auto created = send("POST", "/api/v1/calls", operator1, own);
    ASSERT_EQ(created.status, 201) << created.body;
    // An exact comparison: the client's keys come back unchanged and the server has added none of
    // its own to this call.
    EXPECT_EQ(created.json()["metadata"], (Json{{"note", "kept"}, {"transcript_language", "ru"}}));
}

TEST_F(CallRoutes, ParticipantsFailingAndRemovalOfACall) {
    const Json call = active_call(operator1);
    const std::string path = "/api/v1/calls/" + call["call_id"].get<std::string>();
    const auto participants = get(path + "/participants", operator1);
    ASSERT_EQ(participants.status, 200) << participants.body;
    ASSERT_EQ(participants.json().size(), 2u);
    const std::string client_id = call["metadata"]["client_participant_id"];
    // The client comes second in the list. Its id must equal the one in the call's metadata, which
    // the paths below are built from.
    EXPECT_EQ(participants.json()[1]["participant_id"], client_id);
    EXPECT_EQ(get(path + "/participants/" + client_id, operator1).json()["role"], "client");
    EXPECT_EQ(send("POST", path + "/participants/" + client_id + "/mute", operator1).json()["is_muted"], true);
    EXPECT_EQ(send("POST", path + "/participants/" + client_id + "/unmute", operator1).json()["is_muted"], false);
    const auto changed = send("PUT", path + "/participants/" + client_id + "/language", operator1, Json{{"language", "en"}});
    EXPECT_EQ(changed.json()["language_code"], "en") << changed.body;
    const auto second_client = send("POST", path + "/participants", operator1,
                                    Json{{"role", "client"}, {"display_name", "Another"}, {"language", "sk"}});
    // A call takes one client, so a valid body still conflicts with the participant already there.
    // The observer sent next is accepted.
    EXPECT_EQ(second_client.status, 409);
    EXPECT_EQ(second_client.json()["error"], "call_operation_error");
    const auto observer = send("POST", path + "/participants", operator1,
                               Json{{"role", "observer"}, {"display_name", "Coach"}, {"language", "sk"}});
    ASSERT_EQ(observer.status, 201) << observer.body;
    const std::string observer_id = observer.json()["participant_id"];
    EXPECT_EQ(send("DELETE", path + "/participants/" + observer_id, operator1).json()["participant_id"], observer_id);
    // An unknown participant is reported with the same error code as an unknown call.
    EXPECT_EQ(get(path + "/participants/" + Uuid::random_v4().to_string(), operator1).json()["error"],
              "call_not_found");
    // A malformed participant id gives 409 here, whereas a malformed call id gives 422.
    EXPECT_EQ(get(path + "/participants/not-an-id", operator1).status, 409);

    const auto still_active = send("DELETE", path, operator1);
    EXPECT_EQ(still_active.status, 409);
    EXPECT_EQ(still_active.json()["message"],
              "Call could not be removed: Active call cannot be removed. Complete or fail it first.");
    // A reason made of spaces counts as missing. The call must still be active afterwards, because
    // the next request fails it with a real reason.
    EXPECT_EQ(send("POST", path + "/fail", operator1, Json{{"reason", "   "}}).status, 422);
    const auto failed = send("POST", path + "/fail", operator1, Json{{"reason", " Customer unreachable "}});
    EXPECT_EQ(failed.json()["state"], "failed");
    // The spaces around the reason are trimmed before it is stored.
    EXPECT_EQ(failed.json()["failure_reason"], "Customer unreachable");
    // Failed is a final state, so completing the call afterwards is refused and the recorded
    // reason stands.
    EXPECT_EQ(send("POST", path + "/complete", operator1).json()["message"],
              "Call could not be completed: Failed call cannot be completed.");
    // The removal answers with the call as it last was, and only the next read finds it gone.
    EXPECT_EQ(send("DELETE", path, operator1).json()["state"], "failed");
    EXPECT_EQ(get(path, operator1).status, 404);
}

TEST_F(CallRoutes, CallsOutliveARestart) {
    const std::string ended = active_call(operator1)["call_id"];
    send("POST", "/api/v1/calls/" + ended + "/complete", operator1);
    // One call is ended and one left running, so that the restart meets both kinds.
    const std::string left_active = active_call(operator1)["call_id"];

    stop();
    // The second start uses the same stored data, and the operator's token from before the restart
    // is still accepted below.
    start();

    const auto listed = get("/api/v1/calls", operator1).json();
    ASSERT_EQ(listed.size(), 2u);
    const Json reconciled = get("/api/v1/calls/" + left_active, operator1).json();
    // The dial and its media ended with the old server, so the call cannot go on. It is closed as
    // failed with the reason recorded, and the metadata flag tells it from a call that failed by
    // itself.
    EXPECT_EQ(reconciled["state"], "failed");
    EXPECT_EQ(reconciled["failure_reason"], "Backend restarted while call was active.");
    EXPECT_EQ(reconciled["metadata"]["reconciled_after_backend_restart"], true);
    // Only the call that was still running is changed; the one completed earlier keeps its state.
    EXPECT_EQ(get("/api/v1/calls/" + ended, operator1).json()["state"], "completed");
    // Stored-only calls can be read but not acted on.
    EXPECT_EQ(send("DELETE", "/api/v1/calls/" + ended, operator1).status, 404);
    EXPECT_EQ(send("POST", "/api/v1/calls/" + ended + "/pause", operator1).status, 404);
    // Both calls are in a final state by now, yet nothing is cleared, because clearing does not
    // reach calls that are only stored.
    EXPECT_EQ(send("DELETE", "/api/v1/calls/finished", operator1).json().size(), 0u);
}

TEST_F(CallRoutes, TheBrowserCallPageIsPublicAndReadAtEachRequest) {
    EXPECT_EQ(get("/call").status, 500);  // the tree has no page yet
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the next request reads it.
    std::ofstream(tree.path() / "backend" / "web" / "call.html") << "<p>follow a call</p>";
    // The server was not restarted after the 500, so the page must have been looked up again for
    // this request.
    const auto page = get("/call");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, "<p>follow a call</p>");
}

}  // namespace
