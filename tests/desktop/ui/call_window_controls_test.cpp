// The call window's control row: each caption stays with its button.
#include <QtTest/QTest>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>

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

TEST(CallWindowControls, TheEndCallCaptionIsShownAndHiddenWithItsButton) {
    const auto device = std::make_shared<FakeAudioDevice>();
    // The device is shared by the whole process, so the previous one is kept and put back at the
    // end. The checks in between are EXPECTs, which do not leave the test early and skip that
    // step.
    const auto previous = install_call_audio_device(device);
    MessageBoxRecording boxes;
    // Polls are refused, so each window keeps the state it opened with.
    ScriptedHttpPeer peer([](const RecordedHttpRequest&) { return PeerAction::json(503, R"({"message":"later"})"); });
    auto client = std::make_shared<BackendClient>(peer.base_url(), 5.0, std::string("token-1"));
    struct Case {
        const char* state;
        bool read_only;
        bool hang_up_offered;
    };
    // Hanging up is offered only for a call that is still going on in a window that may control
    // it: the failed call rules it out by its state, the last case by being read-only.
    const Case cases[] = {{"active", false, true}, {"failed", false, false}, {"active", true, false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.state) + (k.read_only ? " read-only" : ""));
        const Json call{{"call_id", Uuid::random_v4().to_string()},
                        {"state", k.state},
                        {"created_at", "2026-03-01T09:30:00+00:00"},
                        {"started_at", "2026-03-01T09:30:01+00:00"}};
        auto* window = new CallWindow(client, CallDto::from_dict(call), nullptr, k.read_only);
        // A child widget counts as visible only once its window is shown, so without this the
        // first case would fail.
        window->show();
        EXPECT_EQ(window->hangup_button()->isVisible(), k.hang_up_offered);
        EXPECT_EQ(window->hangup_label()->isVisible(), k.hang_up_offered);
        EXPECT_EQ(window->hangup_label()->text(), QStringLiteral("End Call"));
        // Stopped before the window is deleted, so that polling does not run on into the next
        // case.
        window->controller()->stop();
        delete window;
    }
    install_call_audio_device(previous);
}
