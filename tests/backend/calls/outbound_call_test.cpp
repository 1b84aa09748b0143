/*
 * Places outbound phone calls through the call service with a test gateway, call store and bridge
 * factory around it, and checks the call at each stage of its life. create_outbound_call answers
 * while the call is still connecting; a dial thread finishes the work later, and a bridge may
 * start after that. Because of this the tests wait for a number of dials, hangups or store writes
 * before they read any state. The write count serves as the clock: the first write is the
 * creation, and later ones come from the dial, the ending of the call or the bridge's final steps.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "application/sip/sip_account_errors.hpp"
#include "backend/calls/call_application_service.hpp"
#include "common/errors.hpp"
#include "tests/backend/calls/call_service_fixture.hpp"
#include "tests/support/error_message.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"

using namespace quorvel;
using namespace quorvel::backend;
using namespace quorvel::testing;

namespace {

// Adds nothing to the shared fixture; it only gives these tests a suite name of their own while
// they use its service, store, bridges and gateway helpers.
class OutboundCalls : public CallServiceTest {};

// Follows one call through both halves of its start: the answer given before the dial has
// finished, then the state the dial thread leaves behind. The gateway's hold separates the two, so
// each half can be checked without a race.
TEST_F(OutboundCalls, AnswersConnectingAtOnceThenTheDialMakesTheCallActiveWithItsBridge) {
    const auto gateway = with_gateway();
    // While dials are held, the dial thread can't get a result. Without this the null
    // transport_call_id and the single write checked below would depend on which thread was
    // faster.
    gateway->hold_dials();
    const CallDto placed = service->create_outbound_call(outbound());
    const Json json = placed.to_dict();
    EXPECT_EQ(json["state"], "connecting");
    EXPECT_TRUE(json["telephony"]["transport_call_id"].is_null());
    EXPECT_EQ(json["telephony"]["remote_number"], "+421900123456");
    EXPECT_EQ(json["telephony"]["company_id"], company_id.to_string());
    EXPECT_EQ(json["telephony"]["operator_account_id"], operator_account_id.to_string());
    EXPECT_EQ(json["user"]["user_name"], "Anna Operator");
    EXPECT_EQ(json["metadata"]["source"], "desktop-calls-page");
    // One write means that the connecting call was stored before the caller got its answer, and
    // that the held dial has added nothing yet.
    EXPECT_EQ(store->writes(placed.call_id()), 1);

    // The participants: the operator in the source language, the phone party in the target one.
    const auto participants = service->list_participants(placed.call_id());
    // An ASSERT, because the lines below index both entries; with fewer participants they would
    // read past the end.
    ASSERT_EQ(participants.size(), 2u);
    EXPECT_EQ(participants[0]["role"], "operator");
    EXPECT_EQ(participants[0]["display_name"], "Anna Operator");
    EXPECT_EQ(participants[0]["language_code"], "ru");
    EXPECT_EQ(participants[0]["metadata"],
              (Json{{"company_id", company_id.to_string()},
                    {"account_id", operator_account_id.to_string()},
                    {"endpoint", "desktop_operator"}}));
    EXPECT_EQ(participants[1]["role"], "client");
    EXPECT_EQ(participants[1]["display_name"], "+421900123456");
    EXPECT_EQ(participants[1]["language_code"], "de");
    EXPECT_EQ(participants[1]["metadata"], (Json{{"remote_number", "+421900123456"}, {"endpoint", "phone"}}));
    // The call's metadata points to its participants by id, so the ids must be the very ones
    // listed, operator first and client second.
    EXPECT_EQ(json["metadata"]["operator_participant_id"], participants[0]["participant_id"]);
    EXPECT_EQ(json["metadata"]["client_participant_id"], participants[1]["participant_id"]);

    // The dial runs on another thread, so dialled() may still be empty when create_outbound_call
    // returns. The index below is valid only after this wait has succeeded.
    ASSERT_TRUE(gateway->wait_for_dials(1));
    const auto request = gateway->dialled()[0];
    EXPECT_EQ(request.remote_number, "+421900123456");
    EXPECT_EQ(request.local_media_host, "192.0.2.10");
    // RTP by convention uses an even port and leaves the odd one above it to RTCP. Which port is
    // picked isn't fixed, so the test checks parity and range instead of one value.
    EXPECT_EQ(request.local_media_port % 2, 0);
    EXPECT_GE(request.local_media_port, 20000);
    EXPECT_LE(request.local_media_port, 30000);
    EXPECT_TRUE(same_secret(request.secret, "desk-secret"));
    gateway->release_dials();
    // The second write is the dial's result. Reading the call before it could still show
    // connecting.
    ASSERT_TRUE(store->wait_for_writes(placed.call_id(), 2));

    const Json active = service->get_call(placed.call_id()).to_dict();
    EXPECT_EQ(active["state"], "active");
    EXPECT_EQ(active["telephony"]["transport_call_id"], "test-call-1");
    EXPECT_EQ(active["metadata"]["local_media_host"], "192.0.2.10");
    // The port kept with the call has to match the one the gateway was asked to use, or the
    // metadata would describe another media socket.
    EXPECT_EQ(active["metadata"]["local_media_port"], request.local_media_port);
    EXPECT_EQ(active["metadata"]["sip_ai_bridge"], "active");
    EXPECT_FALSE(active["connected_at"].is_null());
    EXPECT_FALSE(active["started_at"].is_null());
    const auto bridge = bridges.wait_for_bridge();
    EXPECT_TRUE(bridge->started());
    // Pointers are compared, not contents: the bridge must work on the live session itself, since
    // changes made to a copy would not reach the running call.
    EXPECT_EQ(bridge->request().call.get(), live(placed.call_id()).get());
    EXPECT_EQ(service->get_active_sip_ai_bridge(placed.call_id()).get(), bridge.get());
    EXPECT_EQ(store->get_by_id(placed.call_id())->state(), domain::CallState::active);
}

// The two failures are queued and used up in order. The first dialled() gets the 486 text
// unchanged; the second gets three spaces, which say nothing to a user, so the general text takes
// their place.
TEST_F(OutboundCalls, AFailedDialFailsTheCallWithTheGatewaysText) {
    const auto gateway = with_gateway();
    gateway->fail_next_dial("SIP call failed: 486 Busy Here");
    gateway->fail_next_dial("   ");
    const Json busy = dialled().to_dict();
    EXPECT_EQ(busy["state"], "failed");
    EXPECT_EQ(busy["failure_reason"], "SIP call failed: 486 Busy Here");
    EXPECT_FALSE(busy["ended_at"].is_null());
    EXPECT_EQ(dialled().to_dict()["failure_reason"], "Call startup failed.");
    EXPECT_EQ(bridges.built(), 0u);
    // A failed dial leaves no SIP call behind, so there is nothing to hang up and no bridge is
    // built.
    EXPECT_TRUE(gateway->hangups().empty());
}

// Each case breaks one rule of an otherwise valid request and then checks that neither the manager
// nor the store holds a call. These checks must therefore come before the session is created,
// unlike the store failure tested further down.
TEST_F(OutboundCalls, RefusalsBeforeTheCallExistsLeaveNothingBehind) {
    struct Case {
        std::string name;
        // Optional step that changes the surroundings rather than the request; most cases leave it
        // empty.
        std::function<void()> arrange;
        // Takes the valid request by value and returns it with a change, so one case can't leak
        // its change into the next.
        std::function<OutboundCallRequest(OutboundCallRequest)> change;
        std::string message;
    };
    const Uuid other_company = sip.add_company();
    const Uuid other_provider = sip.add_provider(other_company, "Other carrier");
    const Uuid foreign_account = sip.add_account(other_company, other_provider, "Foreign", "2001");
    const Uuid unregistered = sip.add_account(company_id, provider_id, "Back office", "1002");
    const Uuid suspended = sip.add_account(company_id, provider_id, "Suspended", "1003");
    // Registered before it is suspended, so the refusal has to come from the account's status and
    // not from a missing registration.
    registrations->register_account(suspended, company_id);
    sip.account_service->suspend_account(suspended, company_id);
    const Uuid unknown = Uuid::random_v4();
    with_gateway();

    // The suspended provider has to stay last. Its arrange step is not undone, so a case placed
    // after it would run with that provider suspended and could be refused for the wrong reason.
    const std::vector<Case> cases = {
        {"unregistered account", {}, [&](auto r) { r.sip_account_id = unregistered; return r; },
         "CallOperationError: SIP account must be registered before placing a call."},
        {"suspended account", {}, [&](auto r) { r.sip_account_id = suspended; return r; },
         "CallOperationError: Only an active SIP account can place calls."},
        {"unknown account", {}, [&](auto r) { r.sip_account_id = unknown; return r; },
         "SipAccountNotFoundError: SIP account " + unknown.to_string() + " was not found."},
        {"another company's account", {}, [&](auto r) { r.sip_account_id = foreign_account; return r; },
         "SipAccountCompanyAccessError: SIP account belongs to another company."},
        {"bad number", {}, [&](auto r) { r.remote_number = "sip:2001"; return r; },
         "ValueError: remote_number must be a phone number or SIP extension, not a SIP URI."},
        {"equal languages", {}, [&](auto r) { r.target_language = "ru"; return r; }, "ValueError"},
        {"blank name", {}, [&](auto r) { r.user_name = " "; return r; }, "ValueError: user_name cannot be empty."},
        {"unknown mode", {}, [&](auto r) { r.translation_mode = "psychic"; return r; }, "ValueError"},
        {"suspended provider",
         [&] { sip.provider_service->suspend_provider(provider_id); },
         [&](auto r) { return r; }, "CallOperationError: Only an active SIP provider can place calls."},
    };
    for (const auto& c : cases) {
        // An empty std::function tests as false; calling it would throw std::bad_function_call.
        if (c.arrange) c.arrange();
        // This text stays if nothing is thrown, so a request that is wrongly accepted shows up as
        // a mismatch under the case's name.
        std::string outcome = "<no error>";
        // Each handler puts the name of its type in front of the text. A case thus fails when the
        // right words arrive in the wrong type, which matters to callers that choose their answer
        // by type.
        try {
            service->create_outbound_call(c.change(outbound()));
        } catch (const CallOperationError& e) {
            outcome = std::string("CallOperationError: ") + e.what();
        } catch (const application::SipAccountNotFoundError& e) {
            outcome = std::string("SipAccountNotFoundError: ") + e.what();
        } catch (const application::SipAccountCompanyAccessError& e) {
            outcome = std::string("SipAccountCompanyAccessError: ") + e.what();
        } catch (const ValueError& e) {
            // A case whose message is just "ValueError" checks the type alone; the others also
            // compare the wording.
            outcome = c.message == "ValueError" ? "ValueError" : std::string("ValueError: ") + e.what();
        }
        EXPECT_EQ(outcome, c.message) << c.name;
        EXPECT_EQ(manager->calls_count(), 0u) << c.name;
        EXPECT_TRUE(store->list_calls(std::nullopt).empty()) << c.name;
    }
}

// No gateway is set up here, so the service has no transport. Placing a call and listing the dial
// options both refuse with the same text.
TEST_F(OutboundCalls, WithoutTelephonyNothingCanBeDialled) {
    EXPECT_EQ(error_message<CallOperationError>([&] { service->create_outbound_call(outbound()); }),
              "Telephony transport is not configured.");
    EXPECT_EQ(error_message<CallOperationError>([&] { service->list_call_dial_options(company_id); }),
              "Telephony transport is not configured.");
}

// The session exists by the time the store refuses the write. The caller gets the store's text in
// a CallOperationError, and the session stays in the manager as failed rather than being left
// connecting.
TEST_F(OutboundCalls, AStoreThatFailsAtCreationFailsTheCall) {
    with_gateway();
    store->fail_writes();
    EXPECT_EQ(error_message<CallOperationError>([&] { service->create_outbound_call(outbound()); }),
              "Call could not be persisted: disk I/O error");
    ASSERT_EQ(manager->calls_count(), 1u);
    EXPECT_EQ(manager->list_sessions()[0]->state(), domain::CallState::failed);
}

// The range 20000..20002 holds two even ports, 20000 and 20002, so two running calls use it up and
// the third is refused.
TEST_F(OutboundCalls, PortsAreEvenAndAreNeverSharedByRunningCalls) {
    const auto gateway = with_gateway<FullTestGateway>(20000, 20002);
    const CallDto first = dialled();
    const CallDto second = dialled();
    // Compared as a set because the order in which the two ports are handed out isn't fixed.
    EXPECT_EQ((std::set<int>{first.metadata()["local_media_port"], second.metadata()["local_media_port"]}),
              (std::set<int>{20000, 20002}));
    EXPECT_EQ(error_message<CallOperationError>([&] { service->create_outbound_call(outbound()); }),
              "No free media port is left in the range 20000..20002.");
    // Still two: running out of ports is found before a session is added to the manager.
    EXPECT_EQ(manager->calls_count(), 2u);
    service->complete_call(first.call_id());
    // The second call is still running and keeps its port, so the one freed by the first call is
    // the only possible answer.
    EXPECT_EQ(dialled().metadata()["local_media_port"], first.metadata()["local_media_port"]);
}

// A bridge is an extra on top of the phone call: when it can't start, the call stays active and
// the reason goes into sip_ai_bridge_error, while sip_ai_bridge is left out.
TEST_F(OutboundCalls, ABridgeThatCannotStartLeavesTheCallActiveWithoutTranslation) {
    // Has to exist before the dial, because the line it looks for is logged while the call is
    // starting.
    LogCapture capture;
    with_gateway();
    bridges.fail_starts("OPENAI_API_KEY is not configured.");
    // The failed bridge is closed, and its final steps store the call before the dial thread notes
    // the error and stores it a third time.
    const CallDto call = dialled("+421 900 123 456", 3);
    EXPECT_EQ(call.state(), "active");
    EXPECT_EQ(call.metadata().value("sip_ai_bridge_error", ""), "OPENAI_API_KEY is not configured.");
    EXPECT_FALSE(call.metadata().contains("sip_ai_bridge"));
    EXPECT_EQ(capture.count("[sip-ai-bridge] startup failed call=" + call.call_id() +
                            " error=OPENAI_API_KEY is not configured."),
              1u);
    EXPECT_EQ(service->get_active_sip_ai_bridge(call.call_id()), nullptr);
    EXPECT_EQ(bridges.wait_for_bridge()->closes(), 1);
}

// Two ways to have no bridge, told apart by the metadata. A gateway with media but no bridge
// factory leaves sip_ai_bridge_error; a gateway without media sessions leaves no trace, as
// translation was never possible there.
TEST_F(OutboundCalls, WithoutABridgeFactoryOrMediaSessionsTheCallRunsUntranslated) {
    with_gateway<FullTestGateway>(20000, 30000, false);
    const CallDto without_factory = dialled();
    EXPECT_EQ(without_factory.state(), "active");
    EXPECT_TRUE(without_factory.metadata().contains("sip_ai_bridge_error"));

    // A gateway that has no media sessions: no bridge, no watcher, no metadata about either.
    service->close_telephony();
    // The new service takes over the same manager and store. The old one had its telephony closed
    // first, so none of its dial work runs on into the second half.
    service = std::make_unique<CallApplicationService>(manager, store);
    // This gateway is put together from hold, mute and DTMF support alone; media sessions are the
    // ability it lacks.
    with_gateway<WithHold<WithMute<WithDtmf<TestCallGateway>>>>();
    const CallDto without_media = dialled("2002");
    EXPECT_EQ(without_media.state(), "active");
    EXPECT_FALSE(without_media.metadata().contains("sip_ai_bridge_error"));
    EXPECT_FALSE(without_media.metadata().contains("sip_ai_bridge"));
    EXPECT_EQ(bridges.built(), 0u);
}

// Walks one call through its states: the bridge is handed out while active, withheld while paused,
// handed out again after resuming and withheld once completed.
TEST_F(OutboundCalls, TheBridgeIsOnlyHandedOutForAnActivePhoneCall) {
    with_gateway();
    const CallDto call = dialled();
    ASSERT_NE(service->get_active_sip_ai_bridge(call.call_id()), nullptr);
    service->pause_call(call.call_id());
    EXPECT_EQ(service->get_active_sip_ai_bridge(call.call_id()), nullptr);
    service->resume_call(call.call_id());
    EXPECT_NE(service->get_active_sip_ai_bridge(call.call_id()), nullptr);
    // An id that isn't a UUID and a UUID that no call has both give a null pointer, so callers
    // need one check and no exception handler.
    EXPECT_EQ(service->get_active_sip_ai_bridge("abc"), nullptr);
    EXPECT_EQ(service->get_active_sip_ai_bridge(Uuid::random_v4().to_string()), nullptr);
    // A call made with create_call was never dialled through the gateway, so it has no bridge to
    // hand out.
    const CallDto legacy = service->create_call("Walk-in", "ru", "en");
    EXPECT_EQ(service->get_active_sip_ai_bridge(legacy.call_id()), nullptr);
    service->complete_call(call.call_id());
    EXPECT_EQ(service->get_active_sip_ai_bridge(call.call_id()), nullptr);
}

// The user ends the call while the gateway is still dialling. The dial then succeeds and yields a
// SIP call that nobody wants, which must be hung up or the phone party would stay connected.
TEST_F(OutboundCalls, ACallEndedWhileItsDialRunsHangsUpTheSipCallItThenGets) {
    const auto gateway = with_gateway();
    gateway->hold_dials();
    const CallDto placed = service->create_outbound_call(outbound());
    ASSERT_TRUE(gateway->wait_for_dials(1));
    EXPECT_EQ(service->complete_call(placed.call_id()).state(), "completed");
    gateway->release_dials();
    ASSERT_TRUE(gateway->wait_for_hangups(1));
    // Three writes: the creation, the completion, and the dial's result that arrives after it.
    ASSERT_TRUE(store->wait_for_writes(placed.call_id(), 3));

    const CallDto after = service->get_call(placed.call_id());
    EXPECT_EQ(after.state(), "completed");
    // The transport id is still recorded, although the late dial must not turn the completed call
    // active again.
    EXPECT_EQ(after.telephony()["transport_call_id"], "test-call-1");
    EXPECT_EQ(gateway->hangups(), (std::vector<std::string>{"test-call-1"}));
    EXPECT_EQ(bridges.built(), 0u);
}

TEST_F(OutboundCalls, ACallEndedWhileItsBridgeStartsClosesThatBridge) {
    with_gateway();
    bridges.hold_starts();
    const CallDto placed = service->create_outbound_call(outbound());
    const auto bridge = bridges.wait_for_bridge();
    // Makes sure the call is completed while the start is in progress, neither before it nor after
    // it.
    ASSERT_TRUE(bridge->wait_until_starting());
    service->complete_call(placed.call_id());
    ASSERT_TRUE(store->wait_for_writes(placed.call_id(), 4));  // created, completed, bridge's final steps, dial end
    // Closing the telephony joins the dial thread, so nothing can change the call or its bridge
    // during the checks below.
    service->close_telephony();
    // At least one close is required; the exact number is left open.
    EXPECT_GE(bridge->closes(), 1);
    EXPECT_EQ(service->get_active_sip_ai_bridge(placed.call_id()), nullptr);
    EXPECT_EQ(service->get_call(placed.call_id()).state(), "completed");
    EXPECT_FALSE(service->get_call(placed.call_id()).metadata().contains("sip_ai_bridge"));
}

TEST_F(OutboundCalls, TheStoredCallKeepsTheBridgesFinalTranscript) {
    with_gateway();
    // Holds back what the bridge writes after its close, so the test can look at the stored call
    // both before and after the transcript arrives.
    bridges.defer_final_steps();
    const CallDto call = dialled();
    service->complete_call(call.call_id());
    // complete_call has already stored the call, yet without the transcript: ending a call does
    // not wait for the bridge's last entries.
    EXPECT_FALSE(store->get_by_id(call.call_id())->get_metadata().contains("final_transcript"));
    // The bridge writes its last entries after close returned; the call is stored again then (from
    // the call-end pool, not the bridge's loop).
    bridges.wait_for_bridge()->finish_final_steps();
    // The second store happens on another thread, so the test polls until the transcript shows up
    // or EVENT_WAIT runs out.
    ASSERT_TRUE(quorvel::testing::eventually(
        [&] { return store->get_by_id(call.call_id())->get_metadata().contains("final_transcript"); }, quorvel::testing::EVENT_WAIT));
    const auto stored = store->get_by_id(call.call_id());
    EXPECT_EQ(stored->state(), domain::CallState::completed);
    EXPECT_EQ(stored->get_metadata()["final_transcript"], "written at close");
}

// Three accounts are left out for three reasons: one is suspended, one belongs to a suspended
// provider and one to another company. "Front desk" is registered and so comes before "Alpha" and
// "beta", although it would sort after both; those two were added in reverse, so their order can't
// come from insertion.
TEST_F(OutboundCalls, DialOptionsListTheCompanysUsableAccountsRegisteredFirst) {
    with_gateway();
    sip.add_account(company_id, provider_id, "beta", "1010");
    sip.add_account(company_id, provider_id, "Alpha", "1011");
    const Uuid suspended = sip.add_account(company_id, provider_id, "Suspended", "1012");
    sip.account_service->suspend_account(suspended, company_id);
    const Uuid quiet_provider = sip.add_provider(company_id, "Quiet carrier");
    sip.add_account(company_id, quiet_provider, "Quiet line", "3001");
    sip.provider_service->suspend_provider(quiet_provider);
    const Uuid other_company = sip.add_company();
    sip.add_account(other_company, sip.add_provider(other_company, "Elsewhere"), "Elsewhere", "4001");

    const auto options = service->list_call_dial_options(company_id);
    std::vector<std::string> names;
    for (const auto& option : options) names.push_back(option["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"Front desk", "Alpha", "beta"}));
    // The whole object is compared, so an added or a missing key fails too. The caller id is
    // present as null rather than left out.
    EXPECT_EQ(options[0],
              (Json{{"sip_account_id", account_id.to_string()},
                    {"provider_id", provider_id.to_string()},
                    {"name", "Front desk"},
                    {"username", "1001"},
                    {"outbound_caller_id", nullptr},
                    {"status", "active"},
                    {"registration_state", "registered"},
                    {"is_registered", true}}));
    // An account that never registered is reported as offline instead of having no state.
    EXPECT_EQ(options[1]["registration_state"], "offline");
    EXPECT_EQ(options[1]["is_registered"], false);
}

// The dial is never released by the test. Closing the telephony must end it, mark its call as
// failed and refuse later calls; if the close didn't free the dial, the join would hang.
TEST_F(OutboundCalls, StoppingTheTelephonyEndsDialsUnderWayAndRefusesNewCalls) {
    const auto gateway = with_gateway();
    gateway->hold_dials();
    const CallDto placed = service->create_outbound_call(outbound());
    ASSERT_TRUE(gateway->wait_for_dials(1));
    service->close_telephony();  // joins the dial thread, which the gateway's close set free
    EXPECT_TRUE(gateway->closed());
    EXPECT_EQ(service->get_call(placed.call_id()).state(), "failed");
    EXPECT_THROW(service->create_outbound_call(outbound()), CallOperationError);
}

}  // namespace
