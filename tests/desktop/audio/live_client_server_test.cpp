// The live audio client against the real server's audio WebSocket on a phone call with simulated
// telephony: no phone bridge runs, so the server keeps the microphone and the speaker off.
#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtTest/QSignalSpy>

#include "desktop/audio/call_realtime_audio_session.hpp"
#include "tests/desktop/registered_line.hpp"
#include "tests/desktop/server_tenants.hpp"
#include "tests/support/fake_audio_device.hpp"

using namespace quorvel;
using namespace quorvel::desktop;
using namespace quorvel::testing;

namespace {

class LiveClientAgainstServer : public DesktopServerSuite {
protected:
    static void SetUpTestSuite() { start_server(); }
    static void TearDownTestSuite() { stop_server(); }
};

template <typename P>
bool until(P done, int timeout_ms = 20000) {
    return eventually(
        [&] {
            QCoreApplication::processEvents();
            return done();
        },
        std::chrono::milliseconds(timeout_ms));
}

}  // namespace

TEST_F(LiveClientAgainstServer, APhoneCallWithoutABridgeConnectsWithMicrophoneAndSpeakerOff) {
    if (!registrar_available()) GTEST_SKIP() << "kamailio is not installed";
    RegisteredLine line(base_url(), "lv" + Uuid::random_v4().hex().substr(0, 8));
    const CallDto placed = line.place_call();
    const CallDto active = line.settled(placed.call_id);
    ASSERT_EQ(active.state, "active");
    const std::string operator_id = active.metadata.at("operator_participant_id").get<std::string>();
    const std::string client_id = active.metadata.at("client_participant_id").get<std::string>();

    auto device = std::make_shared<FakeAudioDevice>();
    CallRealtimeAudioSession::Options options;
    options.device = device;
    CallRealtimeAudioSession session(base_url(), placed.call_id, operator_id, client_id,
                                     line.operator_account.token, nullptr, options);
    QSignalSpy connected(&session, &CallRealtimeAudioSession::connected);
    QSignalSpy statuses(&session, &CallRealtimeAudioSession::status_changed);
    session.start();
    ASSERT_TRUE(connected.wait(20000));
    ASSERT_TRUE(until([&] {
        return !statuses.isEmpty() &&
               statuses.last().at(0).toString() == "AI audio: SIP/RTP управляется Backend (ru ↔ de)";
    }));
    EXPECT_EQ(device->inputs_opened, 0);
    EXPECT_EQ(device->outputs_opened, 0);
    session.stop();

    // A participant of no call of this company: the server's refusal ends the run.
    CallRealtimeAudioSession wrong(base_url(), placed.call_id, Uuid::random_v4().to_string(), client_id,
                                   line.operator_account.token, nullptr, options);
    QSignalSpy errors(&wrong, &CallRealtimeAudioSession::error_occurred);
    wrong.start();
    ASSERT_TRUE(until([&] { return errors.count() == 1 && !wrong.is_running(); }));
    EXPECT_EQ(errors.at(0).at(0).toString(),
              "AI WebSocket завершился с ошибкой: Participant does not belong to this call. [participant_not_found]");
    line.operator_client->complete_call(placed.call_id);
}
