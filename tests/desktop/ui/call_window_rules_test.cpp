// The call window's own rules against a scripted server whose answers wait for the test: the
// microphone gate around mute and hold, a hang-up pressed during a control request, a refusal, the
// translation switch without participant ids, the close rules for every way to close (a real modal
// dialog open when the call ends among them), and how the window shows a failure.
#include <QtCore/QTimer>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QToolButton>

#include <functional>

#include <map>
#include <mutex>

#include "desktop/audio/ringback_player.hpp"

#include "desktop/api/backend_client.hpp"
#include "desktop/audio/call_audio_device.hpp"
#include "desktop/call/call_controller.hpp"
#include "desktop/ui/call_window.hpp"
#include "desktop/ui/dialog_runner.hpp"
#include "tests/desktop/ui/widget_support.hpp"
#include "tests/support/fake_audio_device.hpp"
#include "tests/support/scripted_http_peer.hpp"

using namespace quorvel;
using namespace quorvel::desktop;
using namespace quorvel::testing;

namespace {

const Uuid CALL_ID = Uuid::parse("9d8c7b6a-5f4e-4d3c-b2a1-0f9e8d7c6b5a");

Json call_json(const std::string& state, Json metadata = Json::object()) {
    return Json{{"call_id", CALL_ID.to_string()}, {"state", state}, {"created_at", "2026-03-01T09:30:00+00:00"},
                {"started_at", "2026-03-01T09:30:01+00:00"}, {"source_language", "Русский"},
                {"target_language", "Немецкий"}, {"metadata", metadata},
                {"telephony", {{"remote_number", "+421900000001"}, {"transport_call_id", "abc@host"}}}};
}

PeerAction answer(const std::string& state, Json metadata = Json::object()) {
    return PeerAction::json(200, call_json(state, std::move(metadata)).dump());
}

struct Fixture {
    std::shared_ptr<FakeAudioDevice> device = std::make_shared<FakeAudioDevice>();
    std::shared_ptr<infrastructure::AudioDevice> previous = install_call_audio_device(device);
    MessageBoxRecording boxes;
    ~Fixture() { install_call_audio_device(previous); }
};

// The server of one call, answering by route whatever the order of arrival: every poll gets the call
// as the test last set it, each control route the answer scripted for it (held by its gate, if any).
class OneCallServer {
public:
    explicit OneCallServer(Json call) : call_(std::move(call)) {}

    void set_call(Json call) {
        std::lock_guard lock(mutex_);
        call_ = std::move(call);
    }
    void on(const std::string& operation, PeerAction action) {
        std::lock_guard lock(mutex_);
        controls_[operation] = std::move(action);
    }
    std::string base_url() const { return peer_.base_url(); }
    // The last path segment of every request but the polls, in order of arrival.
    std::vector<std::string> controls() const {
        std::vector<std::string> out;
        for (const auto& request : peer_.requests()) {
            if (request.method != "GET") out.push_back(request.target.substr(request.target.rfind('/') + 1));
        }
        return out;
    }

private:
    PeerAction route(const RecordedHttpRequest& request) {
        std::lock_guard lock(mutex_);
        if (request.method == "GET") return PeerAction::json(200, call_.dump());
        const auto found = controls_.find(request.target.substr(request.target.rfind('/') + 1));
        if (found == controls_.end()) return PeerAction::json(404, R"({"message":"not scripted"})");
        return found->second;
    }

    std::mutex mutex_;
    Json call_;
    std::map<std::string, PeerAction> controls_;
    ScriptedHttpPeer peer_{[this](const RecordedHttpRequest& request) { return route(request); }};
};

}  // namespace

TEST(CallWindowRules, TheMicrophoneStaysShutFromThePressOfMuteOrHoldUntilTheAnswerAllows) {
    Fixture f;
    OneCallServer server(call_json("active"));
    auto mute_gate = std::make_shared<PeerGate>();
    auto hold_gate = std::make_shared<PeerGate>();
    auto resume_gate = std::make_shared<PeerGate>();
    server.on("mute", PeerAction::gated(mute_gate, 409, R"({"message":"Microphone state could not be changed: busy"})"));
    server.on("pause", PeerAction::gated(hold_gate, 200, call_json("paused", {{"media_held", true}}).dump()));
    server.on("resume", PeerAction::gated(resume_gate, 200, call_json("active", {{"media_held", false}}).dump()));
    auto client = std::make_shared<BackendClient>(server.base_url(), 5.0, std::string("token-1"));
    QPointer<CallWindow> window = new CallWindow(client, CallDto::from_dict(call_json("active")));
    EXPECT_TRUE(window->microphone_gate_open());

    // Mute: shut from the press, before any answer; the refusal restores what the snapshot says.
    QTest::mouseClick(window->mute_button(), Qt::LeftButton);
    EXPECT_FALSE(window->microphone_gate_open());
    mute_gate->release();
    ASSERT_TRUE(until([&] { return !f.boxes->shown.empty(); }));
    EXPECT_EQ(f.boxes->shown[0].title, "Mute");
    EXPECT_EQ(f.boxes->shown[0].text, "Microphone state could not be changed: busy (HTTP 409)");
    EXPECT_TRUE(window->microphone_gate_open());

    // Hold: shut from the press, and kept shut by the paused call until its resumption is answered.
    QTest::mouseClick(window->hold_button(), Qt::LeftButton);
    EXPECT_FALSE(window->microphone_gate_open());
    server.set_call(call_json("paused", {{"media_held", true}}));
    hold_gate->release();
    // The hold's own answer, not only a poll beside it that already reads "paused".
    ASSERT_TRUE(until([&] { return window->hold_button()->text() == "▶" && !window->controller()->control_in_flight(); }));
    EXPECT_FALSE(window->microphone_gate_open());
    QTest::mouseClick(window->hold_button(), Qt::LeftButton);
    EXPECT_FALSE(window->microphone_gate_open());
    server.set_call(call_json("active", {{"media_held", false}}));
    resume_gate->release();
    ASSERT_TRUE(until([&] { return window->hold_button()->text() == "Ⅱ" && !window->controller()->control_in_flight(); }));
    EXPECT_TRUE(window->microphone_gate_open());

    // A muted call keeps it shut whatever else happens.
    server.set_call(call_json("active", {{"microphone_muted", true}}));
    ASSERT_TRUE(until([&] { return window->mute_button()->text() == "×"; }));
    EXPECT_FALSE(window->microphone_gate_open());
    EXPECT_EQ(server.controls(), (std::vector<std::string>{"mute", "pause", "resume"}));
    delete window;
}

TEST(CallWindowRules, AHangupPressedDuringAControlRequestIsSentWhenItEnds) {
    Fixture f;
    OneCallServer server(call_json("active"));
    auto mute_gate = std::make_shared<PeerGate>();
    server.on("mute", PeerAction::gated(mute_gate, 200, call_json("active", {{"microphone_muted", true}}).dump()));
    server.on("complete", PeerAction::json(200, call_json("completed").dump()));
    auto client = std::make_shared<BackendClient>(server.base_url(), 5.0, std::string("token-1"));
    QPointer<CallWindow> window = new CallWindow(client, CallDto::from_dict(call_json("active")));
    QTest::mouseClick(window->mute_button(), Qt::LeftButton);
    ASSERT_TRUE(window->controller()->control_in_flight());
    f.boxes->answers = {true};
    QTest::mouseClick(window->hangup_button(), Qt::LeftButton);
    EXPECT_EQ(window->phase_label()->text(), "Ending call…");
    EXPECT_FALSE(window->hangup_button()->isEnabled());
    mute_gate->release();
    ASSERT_TRUE(until([&] { return window.isNull(); }));  // completed, then closed a second later
    EXPECT_EQ(server.controls(), (std::vector<std::string>{"mute", "complete"}));
}

TEST(CallWindowRules, ViewOfAnEndedCallAndTheTranslationSwitchWithoutParticipants) {
    Fixture f;
    ScriptedHttpPeer peer({answer("active")});
    auto client = std::make_shared<BackendClient>(peer.base_url(), 5.0, std::string("token-1"));
    auto* window = new CallWindow(client, CallDto::from_dict(call_json("active")));
    EXPECT_EQ(window->call_id_label()->text(), "Call ID: " + QString::fromStdString(CALL_ID.to_string()));
    EXPECT_EQ(window->phone_number_label()->text(), "+421900000001");
    EXPECT_EQ(window->transport_label()->text(), "Transport Call ID: abc@host");
    EXPECT_EQ(window->state_line_label()->text(), "State: active  •  Mode: —");
    EXPECT_FALSE(window->diagnostics_body()->isVisible());
    window->diagnostics_toggle()->toggle();
    EXPECT_EQ(window->diagnostics_toggle()->text(), "⌃");
    QTest::mouseClick(window->translation_button(), Qt::LeftButton);
    ASSERT_EQ(f.boxes->shown.size(), 1u);
    EXPECT_EQ(f.boxes->shown[0].title, "AI перевод");
    EXPECT_EQ(f.boxes->shown[0].text, "Не удалось определить ParticipantId оператора. В CallDto нет operator participant "
                                      "и в metadata нет operator_participant_id.");
    EXPECT_FALSE(window->translation_enabled());
    window->controller()->stop();
    delete window;
}

namespace {

// The program's own modal dialogs and message boxes for one test, not the recording seams: what
// follows must happen under a real nested event loop.
struct RealDialogs {
    std::shared_ptr<MessageBoxService> boxes = install_message_box_service(nullptr);
    DialogRunner runner = install_dialog_runner({});
    ~RealDialogs() {
        install_message_box_service(boxes);
        install_dialog_runner(runner);
    }
};

// Runs `act` once a modal dialog other than `except` is up, from inside that dialog's event loop.
class OnModalDialog {
public:
    OnModalDialog(QWidget* except, std::function<void(QWidget*)> act) : act_(std::move(act)) {
        QObject::connect(&watch_, &QTimer::timeout, [this, except] {
            QWidget* modal = QApplication::activeModalWidget();
            if (!modal || modal == except || fired_) return;
            fired_ = true;
            watch_.stop();
            act_(modal);
        });
        watch_.start(5);
    }
    bool fired() const { return fired_; }

private:
    std::function<void(QWidget*)> act_;
    QTimer watch_;
    bool fired_ = false;
};

QColor badge_colour(QLabel* badge) {
    const QImage image = badge->grab().toImage();
    return image.pixelColor(image.width() / 2, 4);  // above the text, inside the border
}

}  // namespace

TEST(CallWindowRules, ACallEndingUnderAnOpenDialogClosesTheWindowOnlyAfterTheDialog) {
    struct Case {
        const char* name;
        std::function<void(CallWindow*)> open;
    };
    const std::vector<Case> cases = {
        {"keypad", [](CallWindow* w) { QTest::mouseClick(w->keypad_button(), Qt::LeftButton); }},
        {"control error", [](CallWindow* w) { QTest::mouseClick(w->mute_button(), Qt::LeftButton); }},
        {"close question", [](CallWindow* w) { w->close(); }},
        {"translation warning", [](CallWindow* w) { QTest::mouseClick(w->translation_button(), Qt::LeftButton); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        RealDialogs real;
        OneCallServer server(call_json("active"));
        server.on("mute", PeerAction::json(409, R"({"message":"busy"})"));
        auto client = std::make_shared<BackendClient>(server.base_url(), 5.0, std::string("token-1"));
        QPointer<CallWindow> window = new CallWindow(client, CallDto::from_dict(call_json("active")));
        window->show();
        bool held = false;
        OnModalDialog on_dialog(window, [&](QWidget* dialog) {
            // The call ends while the dialog is open; its window's automatic close must wait.
            server.set_call(call_json("completed"));
            held = until([&] { return window && window->close_waiting_for_dialog(); });
            EXPECT_TRUE(window);
            dialog->close();
        });
        c.open(window);
        ASSERT_TRUE(until([&] { return window.isNull(); }));
        EXPECT_TRUE(on_dialog.fired());
        EXPECT_TRUE(held);
    }
}

TEST(CallWindowRules, EscAndReturnFollowTheCloseRulesAndPressNoButton) {
    Fixture f;
    OneCallServer server(call_json("active"));
    auto gate = std::make_shared<PeerGate>();
    server.on("complete", PeerAction::gated(gate, 200, call_json("completed").dump()));
    auto client = std::make_shared<BackendClient>(server.base_url(), 5.0, std::string("token-1"));
    QPointer<CallWindow> window = new CallWindow(client, CallDto::from_dict(call_json("active")));
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));

    // Return on the focused translation switch (which would warn of the missing participants) and
    // on the dialog itself presses nothing.
    window->translation_button()->setFocus();
    QTest::keyClick(window->translation_button(), Qt::Key_Return);
    QTest::keyClick(window, Qt::Key_Enter);
    EXPECT_TRUE(f.boxes->shown.empty());
    EXPECT_FALSE(window->translation_enabled());

    // Esc asks as the window manager's close does; No keeps the window.
    QTest::keyClick(window, Qt::Key_Escape);
    ASSERT_EQ(f.boxes->shown.size(), 1u);
    EXPECT_EQ(f.boxes->shown[0].title, "Активный звонок");
    EXPECT_EQ(f.boxes->shown[0].text, "Звонок ещё не завершён.\n\nЗавершить звонок и закрыть окно?");
    EXPECT_TRUE(window->isVisible());

    // Yes ends the call; Esc while that runs is refused with the notice.
    f.boxes->answers = {true};
    QTest::keyClick(window, Qt::Key_Escape);
    ASSERT_TRUE(window->hangup_requested());
    QTest::keyClick(window, Qt::Key_Escape);
    ASSERT_EQ(f.boxes->shown.size(), 3u);
    EXPECT_EQ(f.boxes->shown[2].kind, "information");
    EXPECT_EQ(f.boxes->shown[2].text, "Звонок уже завершается. Дождитесь подтверждения Backend.");
    EXPECT_TRUE(window->isVisible());
    server.set_call(call_json("completed"));
    gate->release();
    ASSERT_TRUE(until([&] { return window.isNull(); }));
    EXPECT_EQ(server.controls(), std::vector<std::string>{"complete"});
}

TEST(CallWindowRules, TheBadgeColourFollowsTheStateAndAFailedCallStaysUntilClosed) {
    Fixture f;
    ScriptedHttpPeer peer([](const RecordedHttpRequest&) { return PeerAction::json(503, R"({"message":"later"})"); });
    auto client = std::make_shared<BackendClient>(peer.base_url(), 5.0, std::string("token-1"));
    const std::vector<std::pair<std::string, QColor>> badges = {
        {"created", QColor("#8a5a00")},   {"connecting", QColor("#8a5a00")}, {"connected", QColor("#167a4a")},
        {"active", QColor("#167a4a")},    {"paused", QColor("#8a5a00")},     {"failed", QColor("#8f2230")},
        {"completed", QColor("#3a4452")},
    };
    for (const auto& [state, expected] : badges) {
        SCOPED_TRACE(state);
        auto* window = new CallWindow(client, CallDto::from_dict(call_json(state)), nullptr, true);
        window->show();
        EXPECT_EQ(badge_colour(window->state_badge()), expected);
        window->controller()->stop();
        delete window;
    }

    // Opened together, the completed call's window closes itself while the failed one keeps its reason.
    Json failed = call_json("failed");
    failed["failure_reason"] = "SIP 486 Busy Here";
    QPointer<CallWindow> failed_window = new CallWindow(client, CallDto::from_dict(failed));
    QPointer<CallWindow> completed_window = new CallWindow(client, CallDto::from_dict(call_json("completed")));
    failed_window->show();
    EXPECT_TRUE(failed_window->close_button()->isVisible());
    EXPECT_EQ(failed_window->error_label()->text(), "Причина: SIP 486 Busy Here");
    EXPECT_FALSE(failed_window->ringback().is_playing());
    ASSERT_TRUE(until([&] { return completed_window.isNull(); }));
    ASSERT_FALSE(failed_window.isNull());
    EXPECT_TRUE(failed_window->isVisible());
    QTest::mouseClick(failed_window->close_button(), Qt::LeftButton);
    ASSERT_TRUE(until([&] { return failed_window.isNull(); }));
    EXPECT_TRUE(f.boxes->shown.empty());
}

TEST(CallWindowRules, AHangupRefusalIsToldOnlyWhenTheNextStateStillShowsTheCall) {
    struct Case {
        const char* name;
        PeerAction complete;    // the hang-up's answer (a held one runs out the client's wait)
        const char* next_state; // what the poll after it reads
        bool told;
    };
    auto held = std::make_shared<PeerGate>();
    const std::vector<Case> cases = {
        {"timed out, ended at the server", PeerAction::gated(held, 200, call_json("completed").dump()), "completed", false},
        {"refused, call goes on", PeerAction::json(409, R"({"message":"Call cannot be completed"})"), "active", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        OneCallServer server(call_json("active"));
        server.on("complete", c.complete);
        auto client = std::make_shared<BackendClient>(server.base_url(), 1.0, std::string("token-1"));
        QPointer<CallWindow> window = new CallWindow(client, CallDto::from_dict(call_json("active")));
        f.boxes->answers = {true};
        QTest::mouseClick(window->hangup_button(), Qt::LeftButton);
        ASSERT_TRUE(window->hangup_requested());
        server.set_call(call_json(c.next_state));
        if (c.told) {
            ASSERT_TRUE(until([&] { return f.boxes->shown.size() == 2; }));
            EXPECT_EQ(f.boxes->shown[1].title, "Не удалось завершить звонок");
            EXPECT_EQ(f.boxes->shown[1].text, "Call cannot be completed (HTTP 409)");
            EXPECT_TRUE(window->hangup_button()->isEnabled());
            delete window;
        } else {
            ASSERT_TRUE(until([&] { return window.isNull(); }));
            ASSERT_EQ(f.boxes->shown.size(), 1u);  // only the question
        }
    }
    held->release();
}
