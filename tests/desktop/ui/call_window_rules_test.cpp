// The call window's own rules against a scripted server whose answers wait for the test: the
// microphone gate around mute and hold, a hang-up pressed during a control request, a refusal, and
// the translation switch without participant ids.
#include <QtTest/QTest>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QToolButton>

#include <map>
#include <mutex>

#include "desktop/audio/ringback_player.hpp"

#include "desktop/api/backend_client.hpp"
#include "desktop/audio/call_audio_device.hpp"
#include "desktop/call/call_controller.hpp"
#include "desktop/ui/call_window.hpp"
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

    // A window opened on a finished call shows Close and closes itself.
    ScriptedHttpPeer finished_peer({answer("failed")});
    auto finished_client = std::make_shared<BackendClient>(finished_peer.base_url(), 5.0, std::string("token-1"));
    Json failed = call_json("failed");
    failed["failure_reason"] = "No route";
    QPointer<CallWindow> ended = new CallWindow(finished_client, CallDto::from_dict(failed));
    ended->show();
    EXPECT_TRUE(ended->close_button()->isVisible());
    EXPECT_EQ(ended->error_label()->text(), "Причина: No route");
    EXPECT_FALSE(ended->ringback().is_playing());
    ASSERT_TRUE(until([&] { return ended.isNull(); }));
}
