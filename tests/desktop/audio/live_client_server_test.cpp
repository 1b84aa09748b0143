// The live audio client against the real server's audio WebSocket on phone calls: with simulated
// telephony no phone bridge runs, so the server keeps the microphone and the speaker off; in SIP
// mode, with kamailio, baresip as the called phone and the fake OpenAI service, the bridge carries
// the test sound card's microphone into the translation and the phone party's translation back.
#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtTest/QSignalSpy>

#include <cstring>
#include <vector>

#include "desktop/audio/call_realtime_audio_session.hpp"
#include "tests/desktop/bridged_line.hpp"
#include "tests/desktop/qt_events.hpp"
#include "tests/desktop/server_tenants.hpp"
#include "tests/support/audio_analysis.hpp"
#include "tests/support/fake_audio_device.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/peer_requirement.hpp"

using namespace quorvel;
using namespace quorvel::desktop;
using namespace quorvel::testing;

namespace {

class LiveClientAgainstServer : public DesktopServerSuite {
protected:
    static void SetUpTestSuite() { start_server(); }
    static void TearDownTestSuite() { stop_server(); }
};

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

namespace {

std::vector<std::int16_t> samples_of(const std::string& bytes) {
    std::vector<std::int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

std::vector<QString> texts(const QSignalSpy& spy) {
    std::vector<QString> out;
    for (const auto& arguments : spy) out.push_back(arguments.at(0).toString());
    return out;
}

}  // namespace

// The whole road of the operator's desktop on a translated phone call: placed over REST, both
// sockets admitted with the bridge's flags, the microphone's blocks heard by the translation into
// the phone party's language (and none while the client's gate is shut), the phone party's
// translation played on the speaker, and a hang-up that ends the phone leg, the translation and
// both sockets without an error.
TEST(LiveClientOnABridgedPhoneCall, CarriesTheMicrophoneInAndThePhonePartysTranslationOut) {
    QUORVEL_REQUIRE_PEER(KamailioRegistrar::available() && BaresipAgent::available(), "kamailio, baresip or sox");
    LogCapture capture;
    BridgedLine bridged_line("br");
    FakeOpenAIServer& openai = bridged_line.openai;
    BaresipAgent& phone = bridged_line.phone;
    ServerProcess& server = bridged_line.server;
    const RegisteredLine& line = bridged_line.line;

    const CallDto placed = line.place_call();
    CallDto call = placed;
    ASSERT_TRUE(eventually(
        [&] {
            call = line.operator_client->get_call(placed.call_id);
            return call.state != "connecting" && (call.state != "active" || call.metadata.contains("sip_ai_bridge") ||
                                                  call.metadata.contains("sip_ai_bridge_error"));
        },
        std::chrono::seconds(30)));
    ASSERT_EQ(call.state, "active") << call.metadata.dump() << "\n" << phone.log();
    ASSERT_EQ(call.metadata.value("sip_ai_bridge", ""), "active") << call.metadata.dump();
    const std::string id = placed.call_id.to_string();

    auto device = std::make_shared<FakeAudioDevice>();
    CallRealtimeAudioSession::Options session_options;
    session_options.device = device;
    CallRealtimeAudioSession session(server.base_url(), placed.call_id,
                                     call.metadata.at("operator_participant_id").get<std::string>(),
                                     call.metadata.at("client_participant_id").get<std::string>(),
                                     line.operator_account.token, nullptr, session_options);
    QSignalSpy connected(&session, &CallRealtimeAudioSession::connected);
    QSignalSpy disconnected(&session, &CallRealtimeAudioSession::disconnected);
    QSignalSpy statuses(&session, &CallRealtimeAudioSession::status_changed);
    QSignalSpy errors(&session, &CallRealtimeAudioSession::error_occurred);
    QSignalSpy tts_started(&session, &CallRealtimeAudioSession::tts_started);
    session.start();
    const auto seen = [&] {
        std::string out;
        for (const auto& status : texts(statuses)) out += status.toStdString() + "\n";
        for (const auto& logged : capture.lines()) out += logged + "\n";
        return out;
    };
    ASSERT_TRUE(until([&] { return connected.count() == 1 && statuses.count() >= 4; }, 30000))
        << seen() << server.log();
    const std::vector<QString> connecting = {
        "AI audio: подключение к Backend…", "AI audio: подключаем участника-оператора…",
        "AI audio: подключаем получателя перевода…", "AI audio: SIP/RTP управляется Backend (ru ↔ de)"};
    const auto first = texts(statuses);
    EXPECT_EQ(std::vector<QString>(first.begin(), first.begin() + 4), connecting) << seen();
    // The speaker's socket takes the microphone and the listener's plays: both flags on.
    EXPECT_EQ(capture.count("[desktop-mic-diag] ready call=" + id + " phone=true input=true tts=true"), 1u);
    ASSERT_EQ(device->inputs_opened, 1);
    EXPECT_EQ(device->last_format.sample_rate, 16000);
    EXPECT_EQ(device->last_format.channels, 1);
    EXPECT_EQ(device->last_format.frames_per_block, 320u);

    // The translation into the phone party's language hears the operator.
    ASSERT_EQ(openai.realtime_session_count(), 2u);
    const std::size_t into_phone = bridged_line.translation_into("de");
    ASSERT_LT(into_phone, 2u);
    const auto heard = [&] { return openai.realtime_session(into_phone).audio.size(); };

    // The microphone: a 1234 Hz voice in 20 ms blocks of 16 kHz PCM, as the device delivers them. A
    // batch stays below the phone backlog's limit, and the next one waits until it has left.
    constexpr double VOICE_HZ = 1234;
    const auto voice = pcm16_bytes(sine_samples(2.0, VOICE_HZ, 6000, 16000));
    std::size_t at = 0;
    const auto speak = [&](std::size_t blocks) {
        for (std::size_t i = 0; i < blocks; ++i, at += 640) {
            device->input->push_block(
                std::vector<std::uint8_t>(voice.begin() + static_cast<long>(at % voice.size()),
                                          voice.begin() + static_cast<long>(at % voice.size() + 640)),
                320);
        }
        return blocks * 960;  // what the translation takes at 24 kHz
    };
    const std::size_t before = heard();
    const std::size_t spoken = speak(50);
    ASSERT_TRUE(until([&] { return session.phone_counters().sent == 50; }));
    ASSERT_TRUE(openai.wait_until([&] { return heard() >= before + spoken * 9 / 10; }, std::chrono::seconds(20)))
        << heard() - before;
    EXPECT_LE(heard() - before, spoken * 11 / 10);
    EXPECT_GT(tone_share(loud_part(samples_of(openai.realtime_session(into_phone).audio.substr(before)), 24000),
                         VOICE_HZ, 24000),
              0.8);

    // The client's microphone gate shut: what the microphone hears is counted and stays here. Speech
    // after the gate opens is what arrives next, and only it.
    session.set_microphone_gate(false);
    const std::size_t at_rest = heard();
    const std::size_t unheard = speak(20);
    EXPECT_EQ(session.phone_counters().gated, 20u);
    session.set_microphone_gate(true);
    const std::size_t marker = speak(10);
    ASSERT_TRUE(until([&] { return session.phone_counters().sent == 60; }));
    ASSERT_TRUE(openai.wait_until([&] { return heard() >= at_rest + marker * 9 / 10; }, std::chrono::seconds(20)));
    EXPECT_LT(heard() - at_rest, marker + unheard / 2);
    const auto counters = session.phone_counters();
    EXPECT_EQ(counters.microphone_blocks, 80u);
    EXPECT_EQ(counters.queued, 60u);
    EXPECT_EQ(counters.dropped, 0u);

    // The phone party (baresip's 1000 Hz tone) reaches the operator as the fake's tone for Russian,
    // one continuous 16 kHz stream on the test speaker.
    const auto speaker = device->wait_for_output(std::chrono::seconds(20));
    ASSERT_NE(speaker, nullptr);
    ASSERT_TRUE(speaker->wait_for_bytes(16000 * 2, std::chrono::seconds(30)));
    EXPECT_EQ(device->last_output_format.sample_rate, 16000);
    EXPECT_EQ(device->last_output_format.channels, 1);
    std::vector<std::uint8_t> written = speaker->written();
    const auto played = samples_of(std::string(written.begin(), written.end()));
    EXPECT_GT(tone_share(loud_part(played, 16000), FakeOpenAIServer::tone_frequency("ru"), 16000), 0.5);
    EXPECT_EQ(capture.count("[ai-audio] TTS output device: Fake speaker (0)"), 1u);
    ASSERT_TRUE(until([&] { return tts_started.count() == 1; }));

    // Translation switched off while the phone party's speech still streams in: the client ends
    // cleanly, and the server's ends of both sockets with it.
    session.stop();
    ASSERT_TRUE(
        until([&] { return disconnected.count() == 1 && statuses.last().at(0).toString() == "AI audio: остановлен"; }));
    // Besides connecting, only the one stream of the phone party's speech and the stop.
    std::vector<QString> expected = connecting;
    expected.insert(expected.end(), {"AI: воспроизводим перевод…", "AI audio: остановлен"});
    EXPECT_EQ(texts(statuses), expected) << seen();
    EXPECT_TRUE(errors.isEmpty()) << errors.at(0).at(0).toString().toStdString();
    EXPECT_FALSE(session.last_error().has_value());
    EXPECT_TRUE(device->input->stopped && device->input->closed);
    EXPECT_TRUE(speaker->closed);
    const auto closed_at_server = [&](const std::string& role, std::size_t times) {
        return eventually(
            [&] {
                const std::string log = server.log();
                const std::string closed = "[operator-audio-diag] closed call=" + id + " role=" + role + " ";
                std::size_t found = 0;
                for (auto at = log.find(closed); at != std::string::npos; at = log.find(closed, at + 1)) ++found;
                return found == times;
            },
            std::chrono::seconds(10));
    };
    ASSERT_TRUE(closed_at_server("operator", 1) && closed_at_server("client", 1)) << server.log();
    // The server took exactly the 60 blocks the gate let through, 640 bytes each.
    EXPECT_NE(server.log().find("closed call=" + id + " role=operator pcm_chunks=60 pcm_bytes=38400"),
              std::string::npos);

    // On again: the call window makes a new client, to which the phone party's translation streams anew.
    auto second_device = std::make_shared<FakeAudioDevice>();
    session_options.device = second_device;
    CallRealtimeAudioSession again(server.base_url(), placed.call_id,
                                   call.metadata.at("operator_participant_id").get<std::string>(),
                                   call.metadata.at("client_participant_id").get<std::string>(),
                                   line.operator_account.token, nullptr, session_options);
    QSignalSpy again_disconnected(&again, &CallRealtimeAudioSession::disconnected);
    QSignalSpy again_statuses(&again, &CallRealtimeAudioSession::status_changed);
    QSignalSpy again_errors(&again, &CallRealtimeAudioSession::error_occurred);
    again.start();
    const auto second_speaker = second_device->wait_for_output(std::chrono::seconds(20));
    ASSERT_NE(second_speaker, nullptr);
    ASSERT_TRUE(second_speaker->wait_for_bytes(8000 * 2, std::chrono::seconds(30)));
    EXPECT_EQ(second_device->inputs_opened, 1);
    ASSERT_TRUE(until([&] { return again_statuses.count() == 5; }));

    // The hang-up over REST ends the phone leg and the translation; the call window then stops the
    // client, whose farewell ends both sockets at the server.
    const CallDto ended = line.operator_client->complete_call(placed.call_id);
    EXPECT_EQ(ended.state, "completed");
    EXPECT_FALSE(ended.metadata.contains("telephony_hangup_error")) << ended.metadata.dump();
    EXPECT_TRUE(phone.wait_for_event("CALL_CLOSED", std::chrono::seconds(10))) << phone.events();
    EXPECT_TRUE(
        openai.wait_until([&] { return openai.realtime_session(0).ended && openai.realtime_session(1).ended; }));
    again.stop();
    ASSERT_TRUE(until([&] {
        return again_disconnected.count() == 1 && again_statuses.last().at(0).toString() == "AI audio: остановлен";
    })) << again_disconnected.count() << " disconnections; statuses:\n" << ::testing::PrintToString(texts(again_statuses))
        << (again_errors.isEmpty() ? std::string() : "\nerror: " + again_errors.at(0).at(0).toString().toStdString());
    EXPECT_EQ(texts(again_statuses), expected);
    EXPECT_TRUE(again_errors.isEmpty()) << again_errors.at(0).at(0).toString().toStdString();
    EXPECT_TRUE(second_speaker->closed);
    EXPECT_TRUE(closed_at_server("operator", 2) && closed_at_server("client", 2)) << server.log();
    for (const auto& logged : capture.lines()) EXPECT_EQ(logged.find(line.operator_account.token), std::string::npos);
}
