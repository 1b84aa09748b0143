/*
 * Checks what operators and the far end can do to a running phone call: hold, mute, keypad digits,
 * completing, failing and hanging up. A command goes through CallApplicationService to a test
 * gateway that records it, while the call's state and metadata are read back from the service and
 * the store. Remote hang-ups are handled in the background, so those tests wait for a log line
 * before they look at the result. The gateway must be attached before a call is dialled, and its
 * transport id, test-call-1, is what the recorded commands name.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "backend/calls/call_application_service.hpp"
#include "common/errors.hpp"
#include "tests/backend/calls/call_service_fixture.hpp"
#include "tests/support/error_message.hpp"
#include "tests/support/log_capture.hpp"

using namespace quorvel;
using namespace quorvel::backend;
using namespace quorvel::testing;

namespace {

class CallControl : public CallServiceTest {
protected:
    // The far end's hang-up has completed the call, closed its bridge and stored it.
    void expect_completed_by_the_far_end(LogCapture& capture, const CallDto& call, const TestPhoneBridge* bridge,
                                         int writes) {
        // The log line is the signal that the background work is done; reading the call earlier
        // would race with it. A failed ASSERT leaves just this helper, so the test body would
        // still run on.
        ASSERT_TRUE(capture.wait_for("[call-telephony] remote hangup completed", EVENT_WAIT));

        const Json ended = service->get_call(call.call_id()).to_dict();
        EXPECT_EQ(ended["state"], "completed");
        EXPECT_EQ(ended["metadata"]["remote_hangup"], true);
        EXPECT_EQ(ended["metadata"]["remote_hangup_reason"], "Remote BYE received");
        EXPECT_EQ(bridge->closes(), 1);
        EXPECT_EQ(service->get_active_sip_ai_bridge(call.call_id()), nullptr);
        // At least one more write than before the hang-up is required, not an exact number; the
        // next line checks what was stored.
        EXPECT_GT(store->writes(call.call_id()), writes);
        EXPECT_EQ(store->get_by_id(call.call_id())->state(), domain::CallState::completed);
        // The count rules out a second completion of the same call, for instance if the hang-up
        // were noticed twice.
        EXPECT_EQ(capture.count("[call-telephony] remote hangup completed call=" + call.call_id() +
                                " transport_call_id='test-call-1' reason='Remote BYE received'"),
                  1u);
    }
};

TEST_F(CallControl, HoldAndResumeMoveTheMediaAndTheStateTogether) {
    const auto gateway = with_gateway();
    const CallDto call = dialled();
    // Counted after dialling, so the difference checked below comes from the hold and the resume
    // alone: one write each.
    const int writes = store->writes(call.call_id());

    const Json paused = service->pause_call(call.call_id()).to_dict();
    EXPECT_EQ(paused["state"], "paused");
    EXPECT_EQ(paused["metadata"]["media_held"], true);
    EXPECT_FALSE(paused["paused_at"].is_null());
    const Json resumed = service->resume_call(call.call_id()).to_dict();
    EXPECT_EQ(resumed["state"], "active");
    EXPECT_EQ(resumed["metadata"]["media_held"], false);
    // Resuming clears the pause time but keeps the start time, so a call that was held does not
    // look as if it had begun later.
    EXPECT_TRUE(resumed["paused_at"].is_null());
    EXPECT_EQ(resumed["started_at"], paused["started_at"]);
    EXPECT_EQ(gateway->controls(), (std::vector<std::string>{"hold test-call-1", "unhold test-call-1"}));
    EXPECT_EQ(store->writes(call.call_id()), writes + 2);
    // The bridge runs on through the hold.
    EXPECT_EQ(bridges.wait_for_bridge()->closes(), 0);
}

TEST_F(CallControl, ARefusedPauseUndoesTheHold) {
    const auto gateway = with_gateway();
    const CallDto call = dialled();
    // Failing the call first gives a session that will refuse the pause, while the gateway still
    // accepts commands for its transport.
    service->fail_call(call.call_id(), "dropped");
    EXPECT_EQ(error_message<CallOperationError>([&] { service->pause_call(call.call_id()); }),
              "Call could not be paused: Finished call cannot be paused.");
    // The media is held before the session is asked to pause. When the session refuses, the hold
    // is taken back, so the gateway sees both commands and the line is not left on hold.
    EXPECT_EQ(gateway->controls(), (std::vector<std::string>{"hold test-call-1", "unhold test-call-1"}));
    EXPECT_EQ(error_message<CallOperationError>([&] { service->resume_call(call.call_id()); }),
              "Call could not be resumed: Finished call cannot be resumed.");
}

TEST_F(CallControl, LegacyCallsHoldWithoutAGatewayButHaveNoMicrophoneOrKeypad) {
    const CallDto call = service->create_call("Walk-in", "ru", "en");
    // With no telephony there is no media to move, yet the flag is set the same way, so the
    // metadata reads alike for both kinds of call.
    EXPECT_EQ(service->pause_call(call.call_id()).metadata()["media_held"], true);
    EXPECT_EQ(service->resume_call(call.call_id()).state(), "active");
    // Mute and keypad have no meaning without a transport, so they are refused here where hold is
    // not.
    EXPECT_EQ(error_message<CallOperationError>([&] { service->mute_call(call.call_id()); }),
              "Call does not have an active telephony transport.");
    EXPECT_EQ(error_message<CallOperationError>([&] { service->send_dtmf(call.call_id(), "5"); }),
              "Call does not have an active telephony transport.");
    service->complete_call(call.call_id());
    EXPECT_EQ(error_message<CallOperationError>([&] { service->pause_call(call.call_id()); }),
              "Call could not be paused: Finished call cannot be paused.");
}

// Each control over gateways that lack its capability or fail it.
TEST_F(CallControl, ControlsNeedTheirCapabilityAndReportTheGatewaysFailure) {
    // Each control comes with two expected messages: one for a gateway that lacks the capability,
    // one for a gateway that has it but fails. The name is printed when a check fails.
    struct Case {
        std::string name;
        std::function<void(CallApplicationService&, const std::string&)> control;
        std::string missing;
        std::string failed;
    };
    const std::vector<Case> cases = {
        {"hold", [](auto& s, const auto& id) { s.pause_call(id); }, "Telephony gateway does not support media hold.",
         "Media hold state could not be changed: line is gone"},
        {"mute", [](auto& s, const auto& id) { s.mute_call(id); },
         "Telephony gateway does not support microphone mute.", "Microphone state could not be changed: line is gone"},
        {"dtmf", [](auto& s, const auto& id) { s.send_dtmf(id, "5"); }, "Telephony gateway does not support DTMF.",
         "DTMF could not be sent: line is gone"},
    };
    for (const auto& c : cases) {
        // Without any capability.
        service = std::make_unique<CallApplicationService>(manager, store);
        with_gateway<TestCallGateway>();
        const CallDto bare = dialled();
        EXPECT_EQ(error_message<CallOperationError>([&] { c.control(*service, bare.call_id()); }), c.missing) << c.name;
        // A refused control must not change the call. For hold this means the session is not
        // paused when the media could not be held.
        EXPECT_EQ(service->get_call(bare.call_id()).state(), "active") << c.name;
        service->close_telephony();

        // With every capability, each failing.
        service = std::make_unique<CallApplicationService>(manager, store);
        const auto gateway = with_gateway();
        const CallDto full = dialled();
        // The failure is switched on after dialling, so the call is connected normally and just
        // the control fails.
        gateway->fail_controls("line is gone");
        EXPECT_EQ(error_message<CallOperationError>([&] { c.control(*service, full.call_id()); }), c.failed) << c.name;
        EXPECT_EQ(service->get_call(full.call_id()).state(), "active") << c.name;
        // The mute flag is written after the gateway has agreed. If it appeared here, the call
        // would be shown as muted while the microphone was still open.
        EXPECT_FALSE(service->get_call(full.call_id()).metadata().contains("microphone_muted")) << c.name;
        service->close_telephony();
    }
}

TEST_F(CallControl, AConnectingCallHasNoTransportToControlYet) {
    const auto gateway = with_gateway();
    // Held dials keep the call in the connecting state for as long as the test needs;
    // create_outbound_call returns without waiting for the answer.
    gateway->hold_dials();
    const CallDto call = service->create_outbound_call(outbound());
    EXPECT_EQ(error_message<CallOperationError>([&] { service->pause_call(call.call_id()); }),
              "Call does not have an active telephony transport.");
    EXPECT_EQ(service->get_call(call.call_id()).state(), "connecting");
    // The two controls refuse for different reasons: pausing looks for the transport, while muting
    // checks the call state first.
    EXPECT_EQ(error_message<CallOperationError>([&] { service->mute_call(call.call_id()); }),
              "Microphone can only be changed for an active call.");
    EXPECT_TRUE(gateway->controls().empty());
    // The dial is let go at the end so that it is not left waiting when the fixture is torn down.
    gateway->release_dials();
}

TEST_F(CallControl, MicrophoneAndKeypadNeedAnActiveCall) {
    const auto gateway = with_gateway();
    const CallDto call = dialled();
    EXPECT_EQ(service->mute_call(call.call_id()).metadata()["microphone_muted"], true);
    EXPECT_EQ(service->unmute_call(call.call_id()).metadata()["microphone_muted"], false);

    const int writes = store->writes(call.call_id());
    // Each pair holds the input and what the gateway should receive: spaces are cut off and
    // letters raised, so \" 5 \" is sent as \"5\" and \"a\" as \"A\".
    for (const auto& [digit, sent] : std::vector<std::pair<std::string, std::string>>{
             {"a", "A"}, {" 5 ", "5"}, {"#", "#"}, {"*", "*"}, {"D", "D"}, {"0", "0"}}) {
        service->send_dtmf(call.call_id(), digit);
        EXPECT_EQ(gateway->controls().back(), "dtmf " + sent + " test-call-1") << digit;
    }
    EXPECT_EQ(store->writes(call.call_id()), writes);  // keypad digits are not stored
    // Refused are two digits at once, a letter beyond D, empty and blank text, and an Arabic-Indic
    // digit, which is a digit in Unicode but not a key on a phone.
    for (const std::string digit : {"12", "E", "", "  ", "٣"}) {
        EXPECT_EQ(error_message<CallOperationError>([&] { service->send_dtmf(call.call_id(), digit); }),
                  "Unsupported DTMF digit.")
            << digit;
    }

    service->pause_call(call.call_id());
    EXPECT_EQ(error_message<CallOperationError>([&] { service->mute_call(call.call_id()); }),
              "Microphone can only be changed for an active call.");
    // \"E\" is no valid key, yet it gets the same message as \"5\": the call state is checked
    // before the digit.
    for (const std::string digit : {"5", "E"}) {
        EXPECT_EQ(error_message<CallOperationError>([&] { service->send_dtmf(call.call_id(), digit); }),
                  "DTMF can only be sent during an active call.");
    }
}

TEST_F(CallControl, CompletingReleasesBridgeAndSipCallAndMayBeRepeated) {
    const auto gateway = with_gateway();
    const CallDto call = dialled();
    // The bridge starts in the background after the dial, so the test waits for it; completing
    // earlier could leave nothing to close.
    const auto bridge = bridges.wait_for_bridge();
    const Json completed = service->complete_call(call.call_id()).to_dict();
    EXPECT_EQ(completed["state"], "completed");
    EXPECT_EQ(bridge->closes(), 1);
    EXPECT_EQ(gateway->hangups(), (std::vector<std::string>{"test-call-1"}));
    // Completing again is accepted and sends the gateway a second hang-up, but the bridge was
    // released the first time and is not closed again.
    EXPECT_EQ(service->complete_call(call.call_id()).state(), "completed");
    EXPECT_EQ(gateway->hangups().size(), 2u);
    EXPECT_EQ(bridge->closes(), 1);
    // Repeating the same ending is allowed, changing it is not: a completed call cannot become a
    // failed one.
    EXPECT_EQ(error_message<CallOperationError>([&] { service->fail_call(call.call_id(), "late"); }),
              "Call could not be failed: Completed call cannot be failed.");
    // The id belongs to no call, so this message shows that the reason is checked before the call
    // is looked up.
    EXPECT_EQ(error_message<ValueError>([&] { service->fail_call(Uuid::random_v4().to_string(), "   "); }),
              "reason cannot be empty.");
}

TEST_F(CallControl, AHangUpThatFailsIsRecordedAndTheCallStillEnds) {
    const auto gateway = with_gateway();
    const CallDto call = dialled();
    // The gateway refuses the hang-up, but the call must not stay open because of that: the error
    // goes into the metadata and the state still changes.
    gateway->fail_hangups("transport closed");
    const Json failed = service->fail_call(call.call_id(), " operator gave up ").to_dict();
    EXPECT_EQ(failed["state"], "failed");
    // The reason is stored without the spaces around it.
    EXPECT_EQ(failed["failure_reason"], "operator gave up");
    EXPECT_EQ(failed["metadata"]["telephony_hangup_error"], "transport closed");
    EXPECT_EQ(error_message<CallOperationError>([&] { service->complete_call(call.call_id()); }),
              "Call could not be completed: Failed call cannot be completed.");
}

TEST_F(CallControl, TheFarEndHangingUpCompletesTheCall) {
    // The capture has to exist before the hang-up, or the line waited for could be logged before
    // anyone records it.
    LogCapture capture;
    const auto gateway = with_gateway();
    const CallDto call = dialled();
    const auto bridge = bridges.wait_for_bridge();
    // Taken just before the hang-up, as the baseline for the helper's check that the ending was
    // stored.
    const int writes = store->writes(call.call_id());
    gateway->hang_up_remotely("test-call-1");
    expect_completed_by_the_far_end(capture, call, bridge.get(), writes);
}

// A gateway that tells of the far end's hang-up ends the call on that event: the service does not
// look for the call's media (here it would look only once an hour).
TEST_F(CallControl, TheFarEndsHangUpToldAsAnEventCompletesTheCall) {
    LogCapture capture;
    // Set before the gateway is attached and the call dialled, so that the call is watched with
    // the long interval from the start.
    remote_hangup_poll_seconds = 3600;
    const auto gateway = with_gateway<WithRemoteHangupEvents<FullTestGateway>>();
    const CallDto call = dialled();
    const auto bridge = bridges.wait_for_bridge();
    const int writes = store->writes(call.call_id());
    gateway->hang_up_remotely("test-call-1");
    expect_completed_by_the_far_end(capture, call, bridge.get(), writes);
}

TEST_F(CallControl, AFarEndThatHungUpBeforeItsCallWasWatchedStillCompletesIt) {
    LogCapture capture;
    // With an hour between looks at the media, a lost event would not be made good by polling
    // within the test.
    remote_hangup_poll_seconds = 3600;
    const auto gateway = with_gateway<WithRemoteHangupEvents<FullTestGateway>>();
    // Starts are held before the call is placed, so the bridge stops in the middle of starting and
    // the hang-up can be put exactly there.
    bridges.hold_starts();
    const auto placed = service->create_outbound_call(outbound());
    // Hung up while the bridge starts, before anyone listens for it.
    const auto bridge = bridges.wait_for_bridge();
    // Without this wait the hang-up could come before the bridge had begun to start, and the test
    // would cover a different moment.
    ASSERT_TRUE(bridge->wait_until_starting());
    gateway->hang_up_remotely("test-call-1");
    bridge->let_start_finish();
    // The call is completed once the start is let go, so the service must notice a hang-up that
    // was reported before it began to listen.
    ASSERT_TRUE(capture.wait_for("[call-telephony] remote hangup completed call=" + placed.call_id(), EVENT_WAIT));
    EXPECT_EQ(service->get_call(placed.call_id()).state(), "completed");
}

TEST_F(CallControl, MediaGoneWithoutTheFarEndsByeLeavesTheCallToWhoeverEndedIt) {
    LogCapture capture;
    const auto gateway = with_gateway();
    const CallDto call = dialled();
    // The media disappears with no BYE from the far end, so it cannot be taken as a remote
    // hang-up.
    gateway->drop_media("test-call-1");
    // The watcher's own hang-up says it ended here, so it leaves the call alone.
    ASSERT_TRUE(gateway->wait_for_hangups(1));
    // Closing the telephony joins the watchers, so the checks below see a settled result and not
    // one that a late completion could still change.
    service->close_telephony();
    EXPECT_EQ(service->get_call(call.call_id()).state(), "active");
    EXPECT_FALSE(service->get_call(call.call_id()).metadata().contains("remote_hangup"));
    EXPECT_EQ(capture.count("[call-telephony] remote hangup completed"), 0u);
}

TEST_F(CallControl, StoppingTheTelephonyClosesRunningBridgesAndJoinsTheWatchers) {
    const auto gateway = with_gateway();
    const CallDto call = dialled();
    const auto bridge = bridges.wait_for_bridge();
    // Stopping closes the gateway and the bridge and drops the service's reference to it, although
    // the call itself was not ended first.
    service->close_telephony();
    EXPECT_TRUE(gateway->closed());
    EXPECT_EQ(bridge->closes(), 1);
    EXPECT_EQ(service->get_active_sip_ai_bridge(call.call_id()), nullptr);
}

}  // namespace
