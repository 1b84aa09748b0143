// The call controller: its in-flight rules against a scripted peer that answers when the test says,
// and a whole call's control against the real server with a line registered at a real registrar.
#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QThreadPool>
#include <QtTest/QSignalSpy>

#include <memory>

#include "common/errors.hpp"
#include "desktop/api/backend_client.hpp"
#include "desktop/call/call_controller.hpp"
#include "tests/desktop/qt_events.hpp"
#include "tests/desktop/registered_line.hpp"
#include "tests/desktop/server_tenants.hpp"
#include "tests/support/loopback_tcp.hpp"
#include "tests/support/scripted_http_peer.hpp"

using namespace quorvel;
using namespace quorvel::desktop;
using namespace quorvel::testing;

namespace {

const Uuid CALL_ID = Uuid::parse("9d8c7b6a-5f4e-4d3c-b2a1-0f9e8d7c6b5a");

// Only the state and the mute flag vary. The flag is what lets a test tell an older record from a
// newer one when both calls are active.
std::string call_json(const std::string& state, bool muted = false) {
    return Json{{"call_id", CALL_ID.to_string()},
                {"state", state},
                {"created_at", "2026-03-01T09:30:00+00:00"},
                {"metadata", Json{{"microphone_muted", muted}}}}
        .dump();
}

std::shared_ptr<BackendClient> client_of(const ScriptedHttpPeer& peer) {
    return std::make_shared<BackendClient>(peer.base_url(), 5.0, std::string("token-1"));
}

// Waits until the spy has `count` signals in all.
bool wait_count(QSignalSpy& spy, int count, int timeout_ms = 10000) {
    // Counts from the creation of the spy, not from this call, so signals that came earlier are
    // enough to return at once. Each `wait` runs the event loop until one more signal arrives, and
    // the timeout applies to each wait: three signals may take up to three times as long.
    while (spy.count() < count) {
        if (!spy.wait(timeout_ms)) return spy.count() >= count;
    }
    return true;
}

// Lists the requests in the order the peer received them, so one comparison checks their order,
// their number and that nothing else was sent.
std::vector<std::string> targets(const ScriptedHttpPeer& peer) {
    std::vector<std::string> out;
    for (const auto& request : peer.requests()) out.push_back(request.method + " " + request.target);
    return out;
}

}  // namespace

TEST(CallController, RefusesAMissingClientAndAShortInterval) {
    const auto client = std::make_shared<BackendClient>("http://127.0.0.1:9");
    try {
        // The client is checked in the constructor, so a controller without one cannot exist and
        // later requests need not test for it.
        CallController controller(nullptr, CALL_ID);
        FAIL() << "no client accepted";
    } catch (const TypeError& e) {
        EXPECT_STREQ(e.what(), "backend_client must be an instance of BackendClient.");
    }
    try {
        CallController controller(client, CALL_ID, nullptr, 249);
        FAIL() << "249 ms accepted";
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "poll_interval_ms must be at least 250.");
    }
    // Together with the 249 above this pins the limit from both sides: 250 itself is accepted.
    CallController shortest(client, CALL_ID, nullptr, 250);
    EXPECT_EQ(shortest.poll_interval_ms(), 250);
    EXPECT_FALSE(shortest.is_polling());  // nothing before start
}

TEST(CallController, ErrorTextsCarryTheHttpStatusOfARefusalOnly) {
    struct Case {
        // An exception_ptr keeps the concrete type, so BackendApiError and runtime_error fit in
        // one table. Catching by reference to the base below keeps it too, and the function has to
        // find out for itself whether there is a status to add.
        std::exception_ptr error;
        const char* expected;
    };
    // The text is trimmed first. A blank one is replaced by a general text, and which one depends
    // on the status: with 500 it is "Backend API error. (HTTP 500)", without a status "Unknown
    // backend error.".
    const Case cases[] = {
        {std::make_exception_ptr(BackendApiError(" Call could not be paused. ", 409)), "Call could not be paused. (HTTP 409)"},
        {std::make_exception_ptr(BackendApiError("  ", 500)), "Backend API error. (HTTP 500)"},
        {std::make_exception_ptr(BackendApiError(" Превышено время ожидания ")), "Превышено время ожидания"},
        {std::make_exception_ptr(BackendApiError("")), "Unknown backend error."},
        {std::make_exception_ptr(std::runtime_error(" boom ")), "boom"},
    };
    for (const auto& c : cases) {
        try {
            std::rethrow_exception(c.error);
        } catch (const std::exception& e) {
            EXPECT_EQ(call_request_error_text(e).toStdString(), c.expected);
        }
    }
}

TEST(CallController, OnePollAtATimeAndNoneWhileAControlRequestRuns) {
    // The gates hold back the answers, so the test decides which request is still running at each
    // step instead of relying on timing.
    auto poll_gate = std::make_shared<PeerGate>();
    auto mute_gate = std::make_shared<PeerGate>();
    ScriptedHttpPeer peer({PeerAction::gated(poll_gate, 200, call_json("active")),
                           PeerAction::gated(mute_gate, 200, call_json("active", true)),
                           PeerAction::json(200, call_json("active", true))});
    // With a minute between ticks the timer plays no part in this test. The polls seen here come
    // from `start`, from `refresh` or from the end of a control request.
    CallController controller(client_of(peer), CALL_ID, nullptr, 60000);
    QSignalSpy updated(&controller, &CallController::call_updated);
    QSignalSpy started(&controller, &CallController::control_started);
    QSignalSpy finished(&controller, &CallController::control_finished);
    QSignalSpy hangups(&controller, &CallController::hangup_started);

    controller.start();
    EXPECT_TRUE(controller.poll_in_flight());
    // The poll must have reached the peer before `mute` is called, because the scripted answers
    // are handed out in order of arrival. If the two requests raced, the mute could take the
    // answer meant for the poll.
    ASSERT_TRUE(eventually([&] { return peer.requests().size() == 1; }, std::chrono::seconds(10)));
    controller.refresh();  // a tick while the first poll runs
    // A control request may run beside a poll.
    controller.mute();
    EXPECT_TRUE(controller.control_in_flight());
    ASSERT_EQ(started.count(), 1);
    EXPECT_EQ(started.at(0).at(0).toString(), "mute");
    ASSERT_TRUE(eventually([&] { return peer.requests().size() == 2; }, std::chrono::seconds(10)));

    // This poll is answered while the mute is still waiting, so its record is not outdated and
    // counts as the first update.
    poll_gate->release();
    ASSERT_TRUE(wait_count(updated, 1));
    EXPECT_FALSE(controller.poll_in_flight());
    // Ticks while the control request runs are skipped; a second control request and a hang-up are
    // dropped without a signal.
    controller.refresh();
    controller.unmute();
    controller.hangup();
    // Still the one start from `mute`: neither the second control request nor the hang-up was
    // announced or kept for later.
    EXPECT_EQ(started.count(), 1);
    EXPECT_EQ(hangups.count(), 0);

    mute_gate->release();
    ASSERT_TRUE(wait_count(finished, 1));
    EXPECT_EQ(finished.at(0).at(0).toString(), "mute");
    EXPECT_EQ(finished.at(0).at(1).value<CallDto>().metadata["microphone_muted"], true);
    // Polling restarts at once after the control request.
    ASSERT_TRUE(wait_count(updated, 3));
    // Three requests in all. The two calls of `refresh`, the `unmute` and the `hangup` left no
    // trace here, and the last GET is the poll that follows the mute.
    EXPECT_EQ(targets(peer), (std::vector<std::string>{"GET /api/v1/calls/" + CALL_ID.to_string(),
                                                        "POST /api/v1/calls/" + CALL_ID.to_string() + "/mute",
                                                        "GET /api/v1/calls/" + CALL_ID.to_string()}));
    controller.stop();
}

// A poll asked before a control request but answered after it holds an older record: it must not
// undo what the control's answer showed (a muted call reading unmuted again).
TEST(CallController, APollAnsweredAfterAControlsAnswerGivesWayToAFreshPoll) {
    // The gate is opened in the opposite order to the test above: here the mute is answered first
    // and the older poll, with the flag still false, comes in last.
    auto poll_gate = std::make_shared<PeerGate>();
    ScriptedHttpPeer peer({PeerAction::gated(poll_gate, 200, call_json("active")),
                           PeerAction::json(200, call_json("active", true)),
                           PeerAction::json(200, call_json("active", true))});
    CallController controller(client_of(peer), CALL_ID, nullptr, 60000);
    QSignalSpy updated(&controller, &CallController::call_updated);
    QSignalSpy finished(&controller, &CallController::control_finished);
    controller.start();
    // Makes sure the poll was asked before the mute, which is what makes its record the older one.
    ASSERT_TRUE(eventually([&] { return peer.requests().size() == 1; }, std::chrono::seconds(10)));
    controller.mute();
    ASSERT_TRUE(wait_count(finished, 1));
    poll_gate->release();
    // The third request is the fresh poll. Waiting for the in-flight flag as well ensures that its
    // answer has been handled, not merely that the request has arrived.
    ASSERT_TRUE(until([&] { return peer.requests().size() == 3 && !controller.poll_in_flight(); }, 10000));
    // Three answers but two updates: the outdated poll raises no signal, so a listener does not
    // see the mute flag flicker back to false.
    ASSERT_EQ(updated.count(), 2);  // the control's answer and the fresh poll's
    for (const auto& arguments : updated) EXPECT_EQ(arguments.at(0).value<CallDto>().metadata["microphone_muted"], true);
    EXPECT_EQ(controller.last_call()->metadata["microphone_muted"], true);
    controller.stop();
}

TEST(CallController, AFailingServerGivesOnePollingErrorPerPollUntilItAnswers) {
    const std::string unavailable = R"({"detail":"Service unavailable"})";
    ScriptedHttpPeer peer({PeerAction::json(503, unavailable), PeerAction::json(503, unavailable),
                           PeerAction::json(503, unavailable), PeerAction::json(200, call_json("active"))});
    // The shortest interval allowed, since here the timer has to bring on the next poll after each
    // failure. Three failures and one success need four polls.
    CallController controller(client_of(peer), CALL_ID, nullptr, 250);
    QSignalSpy errors(&controller, &CallController::polling_error);
    QSignalSpy updated(&controller, &CallController::call_updated);
    controller.start();
    ASSERT_TRUE(wait_count(updated, 1));
    EXPECT_EQ(errors.count(), 3);  // one per failed poll, none twice
    EXPECT_EQ(peer.requests().size(), 4u);
    EXPECT_EQ(errors.at(0).at(0).toString(), "Service unavailable (HTTP 503)");
    // Errors do not end the polling. The controller goes on until it is stopped or the call
    // reaches a final state.
    EXPECT_TRUE(controller.is_polling());
    controller.stop();

    // No server at all: every tick reports the client's own text, without a status.
    int port = 0;
    {
        // Opened only to learn a port number. It closes at the end of the block, so later
        // connections to that port find no listener.
        LoopbackTcpListener closed;
        port = closed.port();
    }
    CallController unreachable(std::make_shared<BackendClient>("http://127.0.0.1:" + std::to_string(port)), CALL_ID,
                               nullptr, 250);
    QSignalSpy refused(&unreachable, &CallController::polling_error);
    unreachable.start();
    ASSERT_TRUE(wait_count(refused, 3));
    for (const auto& error : refused) EXPECT_FALSE(error.at(0).toString().contains("HTTP")) << error.at(0).toString().toStdString();
    EXPECT_TRUE(unreachable.is_polling());
    unreachable.stop();

    // A failing poll that ends after stop is no longer reported.
    ScriptedHttpPeer dead({PeerAction::close_connection()});
    CallController stopped(client_of(dead), CALL_ID, nullptr, 60000);
    QSignalSpy stopped_errors(&stopped, &CallController::polling_error);
    stopped.start();
    // No events are processed between `start` and `stop`, so even a request that fails at once
    // cannot report its outcome to this thread before the controller is stopped.
    stopped.stop();
    // The order matters: the worker has to finish first, and only then can `processEvents` deliver
    // what it posted. Without both steps the zero below would prove nothing.
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
    EXPECT_EQ(stopped_errors.count(), 0);
    // The outcome is not reported, but it still clears the in-flight flag; otherwise a later start
    // would find a poll apparently still running.
    EXPECT_FALSE(stopped.poll_in_flight());
}

TEST(CallController, ARefusedControlRequestReportsTheServersTextAndPollsAgain) {
    ScriptedHttpPeer peer({PeerAction::json(200, call_json("active")),
                           PeerAction::json(409, R"({"error":"call_operation_error","message":"Call could not be paused: Only an active call can be paused."})"),
                           PeerAction::json(200, call_json("active"))});
    CallController controller(client_of(peer), CALL_ID, nullptr, 60000);
    QSignalSpy updated(&controller, &CallController::call_updated);
    QSignalSpy errors(&controller, &CallController::control_error);
    controller.start();
    ASSERT_TRUE(wait_count(updated, 1));
    controller.hold();
    ASSERT_TRUE(wait_count(errors, 1));
    // The error signal names the operation first and gives the text second, so a listener can tell
    // which control failed.
    EXPECT_EQ(errors.at(0).at(0).toString(), "hold");
    EXPECT_EQ(errors.at(0).at(1).toString(),
              "Call could not be paused: Only an active call can be paused. (HTTP 409)");
    // With an interval of a minute this second update cannot be a tick. A refused control request
    // is followed by a poll just as a successful one is.
    ASSERT_TRUE(wait_count(updated, 2));  // the poll right after
    EXPECT_FALSE(controller.control_in_flight());
}

TEST(CallController, ATerminalAnswerStopsPollingAndRefusesFurtherControl) {
    ScriptedHttpPeer peer({PeerAction::json(200, call_json("active")), PeerAction::json(200, call_json("failed"))});
    CallController controller(client_of(peer), CALL_ID, nullptr, 60000);
    QSignalSpy updated(&controller, &CallController::call_updated);
    QSignalSpy started(&controller, &CallController::control_started);
    QSignalSpy hangups(&controller, &CallController::hangup_finished);
    QSignalSpy hangup_started(&controller, &CallController::hangup_started);
    controller.start();
    ASSERT_TRUE(wait_count(updated, 1));
    // Blanks around the digit are removed before it is checked and sent: " 7 " goes out as "7".
    controller.send_dtmf(" 7 ");
    // The second update is the answer to the DTMF request itself. Answers to control requests
    // count as call records, so a final state in one ends the polling without another poll.
    ASSERT_TRUE(wait_count(updated, 2));
    EXPECT_EQ(peer.last_request().body, R"({"digit":"7"})");
    EXPECT_FALSE(controller.is_polling());  // the control answer was "failed"

    controller.mute();
    EXPECT_EQ(started.count(), 1);  // only the DTMF
    controller.hangup();
    // No wait is needed: with the call already over, `hangup` raises its signal before it returns
    // and sends nothing. A listener waiting for the end of a hang-up is thus answered in this case
    // too.
    ASSERT_EQ(hangups.count(), 1);  // at once, with the last call
    EXPECT_EQ(hangups.at(0).at(0).value<CallDto>().state, "failed");
    EXPECT_EQ(hangup_started.count(), 0);
    EXPECT_EQ(peer.requests().size(), 2u);
}

TEST(CallController, DtmfDigitsOutsideTheKeypadAreRefusedBeforeAnyRequest) {
    ScriptedHttpPeer peer({PeerAction::json(200, call_json("active"))});
    CallController controller(client_of(peer), CALL_ID, nullptr, 60000);
    QSignalSpy errors(&controller, &CallController::control_error);
    QSignalSpy started(&controller, &CallController::control_started);
    // Refused even while stopped: the check comes first.
    for (const char* digit : {"A", "d", "55", "", " ", "+"}) controller.send_dtmf(QString::fromUtf8(digit));
    // The controller was never started and no events are processed, so the six errors must have
    // been raised inside the calls themselves.
    ASSERT_EQ(errors.count(), 6);
    EXPECT_EQ(errors.at(0).at(0).toString(), "dtmf");
    EXPECT_EQ(errors.at(0).at(1).toString(), "Unsupported DTMF digit: 'A'.");
    // The message quotes the input as it was given, blank included, although the check looks at
    // the trimmed text.
    EXPECT_EQ(errors.at(4).at(1).toString(), "Unsupported DTMF digit: ' '.");
    EXPECT_EQ(started.count(), 0);
    EXPECT_EQ(peer.connections(), 0);
}

TEST(CallController, AHangupWhoseAnswerIsNotTerminalPollsAgainAtOnce) {
    ScriptedHttpPeer peer({PeerAction::json(200, call_json("active")), PeerAction::json(200, call_json("active")),
                           PeerAction::json(200, call_json("completed"))});
    CallController controller(client_of(peer), CALL_ID, nullptr, 60000);
    QSignalSpy updated(&controller, &CallController::call_updated);
    QSignalSpy finished(&controller, &CallController::hangup_finished);
    controller.start();
    ASSERT_TRUE(wait_count(updated, 1));
    controller.hangup();
    // Stopped as soon as the hang-up is asked for, not when it is answered.
    EXPECT_FALSE(controller.is_polling());  // no polls during a hang-up
    ASSERT_TRUE(wait_count(finished, 1));
    // The three updates are the first poll, the hang-up's answer and the poll after it. The
    // hang-up was answered with "active", so the controller asks again at once, and "completed"
    // then ends the polling.
    ASSERT_TRUE(wait_count(updated, 3));
    EXPECT_EQ(updated.at(2).at(0).value<CallDto>().state, "completed");
    EXPECT_FALSE(controller.is_polling());
    EXPECT_EQ(targets(peer).at(1), "POST /api/v1/calls/" + CALL_ID.to_string() + "/complete");
}

TEST(CallController, DestroyedWhileARequestRunsDropsItsOutcome) {
    auto gate = std::make_shared<PeerGate>();
    ScriptedHttpPeer peer({PeerAction::gated(gate, 200, call_json("active"))});
    {
        auto controller = std::make_unique<CallController>(client_of(peer), CALL_ID, nullptr, 60000);
        controller->start();
        // The request must be at the peer before the block ends; otherwise the controller could be
        // destroyed with nothing running and the case would not be tested.
        ASSERT_TRUE(eventually([&] { return peer.requests().size() == 1; }, std::chrono::seconds(10)));
    }
    // The answer is let go only after the controller is destroyed. There is no expectation to
    // check: the test passes if the late outcome is dropped without touching the destroyed object.
    gate->release();
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();  // an outcome posted to the gone controller would land here
}

// A whole call against the real server: simulated telephony behind a line registered with kamailio.
class CallControllerAgainstServer : public DesktopServerSuite {
protected:
    static void SetUpTestSuite() { start_server(); }
    static void TearDownTestSuite() { stop_server(); }
};

TEST_F(CallControllerAgainstServer, PollsControlsAndHangsUpARealCall) {
    // The line has to be registered at a real registrar, so without one the test is skipped rather
    // than failed.
    if (!registrar_available()) GTEST_SKIP() << "kamailio is not installed";
    RegisteredLine line(base_url(), "ctl" + Uuid::random_v4().hex().substr(0, 8));
    const CallDto placed = line.place_call();
    // The steps below need an active call. Placing it is not enough, so the test waits until the
    // call has settled.
    ASSERT_EQ(line.settled(placed.call_id).state, "active");

    CallController controller(line.operator_client, placed.call_id, nullptr, 250);
    QSignalSpy updated(&controller, &CallController::call_updated);
    QSignalSpy finished(&controller, &CallController::control_finished);
    QSignalSpy errors(&controller, &CallController::control_error);
    QSignalSpy hangups(&controller, &CallController::hangup_finished);
    controller.start();
    ASSERT_TRUE(wait_count(updated, 1));
    ASSERT_TRUE(wait_count(updated, 2));  // and again at the next tick
    EXPECT_EQ(updated.at(0).at(0).value<CallDto>().call_id, placed.call_id);

    struct Step {
        std::function<void()> act;
        const char* operation;
        std::function<void(const CallDto&)> check;
    };
    // The order is part of the test, since each step starts from the state the last one left:
    // unmute needs the mute, DTMF needs an active call and so comes before the hold, and resume
    // needs the paused call.
    const std::vector<Step> steps = {
        {[&] { controller.mute(); }, "mute", [](const CallDto& c) { EXPECT_EQ(c.metadata["microphone_muted"], true); }},
        {[&] { controller.unmute(); }, "unmute", [](const CallDto& c) { EXPECT_EQ(c.metadata["microphone_muted"], false); }},
        {[&] { controller.send_dtmf("5"); }, "dtmf", [](const CallDto& c) { EXPECT_EQ(c.state, "active"); }},
        {[&] { controller.hold(); }, "hold", [](const CallDto& c) { EXPECT_EQ(c.state, "paused"); }},
        {[&] { controller.resume(); }, "resume", [](const CallDto& c) { EXPECT_EQ(c.state, "active"); }},
    };
    for (const auto& step : steps) {
        // Read before acting, so that the wait below asks for exactly one more signal than there
        // were. A new control request is dropped while another runs, so each step has to finish
        // before the next begins.
        const int before = finished.count();
        step.act();
        ASSERT_TRUE(wait_count(finished, before + 1)) << step.operation;
        EXPECT_EQ(finished.last().at(0).toString(), step.operation);
        const CallDto call = finished.last().at(1).value<CallDto>();
        EXPECT_EQ(call.call_id, placed.call_id);
        step.check(call);
    }

    // A refusal: DTMF while the call is on hold.
    controller.hold();
    // Six in all: the five steps above and this hold.
    ASSERT_TRUE(wait_count(finished, 6));
    controller.send_dtmf("5");
    ASSERT_TRUE(wait_count(errors, 1));
    EXPECT_EQ(errors.last().at(1).toString(), "DTMF can only be sent during an active call. (HTTP 409)");

    controller.hangup();
    ASSERT_TRUE(wait_count(hangups, 1));
    EXPECT_EQ(hangups.last().at(0).value<CallDto>().state, "completed");
    EXPECT_FALSE(controller.is_polling());
    // Remembered to show that the second hang-up repeats only its own finished signal and raises
    // no further call update.
    const auto requests_after = updated.count();
    controller.hangup();  // terminal: answered at once, nothing sent
    EXPECT_EQ(hangups.count(), 2);
    EXPECT_EQ(updated.count(), requests_after);
}
