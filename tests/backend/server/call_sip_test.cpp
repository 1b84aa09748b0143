// Phone calls over the running server in SIP mode against real peers on 127.0.0.1: kamailio is the
// company's provider (registrar and proxy) and routes dialled numbers to baresip, which answers, logs
// the digits it hears and hangs up on command; SIPp stands in for a far end that refuses; the fake
// OpenAI service translates when a key is configured.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backend_fixture.hpp"
#include "domain/platform_users/platform_user.hpp"
#include "infrastructure/call/socket_call_telephony_gateway.hpp"
#include "infrastructure/media/sip_media_session.hpp"
#include "tests/support/audio_analysis.hpp"
#include "tests/support/baresip_agent.hpp"
#include "tests/support/fake_openai_server.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_openai_process.hpp"
#include "tests/support/kamailio_registrar.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/peer_requirement.hpp"
#include "tests/support/sipp_peer.hpp"

using namespace quorvel;
using namespace quorvel::testing;
using namespace std::chrono_literals;

namespace {

const std::string SIP_SECRET = "Kam-Secret-5521";

class PhoneCallsOverHttp : public BackendServerTest {
protected:
    // kamailio in front of whatever answers the dialled numbers; the company registers its account
    // there and an operator dials.
    void start_with_far_end(const std::string& gateway_uri) {
        KamailioRegistrar::Options options;
        options.subscribers = {{"alice", SIP_SECRET}};
        options.gateway_uri = gateway_uri;
        proxy = std::make_unique<KamailioRegistrar>(options);
        use_sip_telephony(4, 15).set("SIP_SOCKET_TIMEOUT_SECONDS", "5");
        start();
        const auto line = sign_up_with_sip_line("acme", proxy->sip_port(), "kamailio.test", "alice", SIP_SECRET);
        acme = line.company;
        operator_token = line.operator_token;
        account_id = line.account_id;
        ASSERT_FALSE(HasFailure()) << proxy->log();
    }

    void TearDown() override {
        stop();
        for (const auto& line : capture.lines()) EXPECT_EQ(line.find(SIP_SECRET), std::string::npos) << line;
    }

    HttpTestResponse control(const std::string& call_id, const std::string& action, const Json& body = nullptr) {
        HeaderList headers = bearer(operator_token);
        if (!body.is_null()) headers.emplace_back("Content-Type", "application/json");
        return client->request("POST", "/api/v1/calls/" + call_id + "/" + action, body.is_null() ? "" : body.dump(),
                               headers);
    }

    std::string dial(const std::string& number = "+4930123456") {
        const auto placed = post("/api/v1/calls/outbound",
                                 Json{{"sip_account_id", account_id}, {"remote_number", number},
                                      {"source_language", "ru"}, {"target_language", "de"}},
                                 operator_token);
        EXPECT_EQ(placed.status, 201) << placed.body;
        EXPECT_EQ(placed.json()["state"], "connecting");
        return placed.json().value("call_id", "");
    }

    // Reads the call until it satisfies the predicate: the dial and the hang-up watcher run on
    // threads of their own.
    Json follow(const std::string& call_id, const std::function<bool(const Json&)>& done) {
        Json call;
        const bool reached = eventually(
            [&] {
                call = get("/api/v1/calls/" + call_id, operator_token).json();
                return done(call);
            },
            30s);
        EXPECT_TRUE(reached) << "the call never got there: " << call.dump() << "\n" << proxy->log();
        return call;
    }

    // Dialled and settled: failed, or active with its bridge started or refused.
    static bool settled(const Json& call) {
        const std::string state = call.value("state", "");
        if (state == "connecting") return false;
        if (state != "active") return true;
        const Json metadata = call.value("metadata", Json::object());
        return metadata.contains("sip_ai_bridge") || metadata.contains("sip_ai_bridge_error");
    }

    LogCapture capture;
    std::unique_ptr<KamailioRegistrar> proxy;
    SignedUp acme;
    std::string account_id;
    std::string operator_token;
};

TEST_F(PhoneCallsOverHttp, AnOperatorDialsBaresipSendsADigitAndTheFarEndHangsUp) {
    QUORVEL_REQUIRE_PEER(KamailioRegistrar::available() && BaresipAgent::available(), "kamailio, baresip or sox");
    BaresipAgent phone;
    start_with_far_end(phone.gateway_uri());

    const std::string id = dial();
    const Json active = follow(id, settled);
    ASSERT_EQ(active["state"], "active") << active.dump() << "\n" << phone.log();
    EXPECT_FALSE(active["telephony"]["transport_call_id"].is_null());
    EXPECT_EQ(active["metadata"]["local_media_host"], "127.0.0.1");
    EXPECT_TRUE(active["metadata"]["local_media_port"].is_number_integer());
    // No OpenAI key in this environment: the call runs on without translation and says why.
    EXPECT_TRUE(active["metadata"].contains("sip_ai_bridge_error")) << active.dump();
    EXPECT_EQ(capture.count("[sip-ai-bridge] startup failed call=" + id), 1u);

    EXPECT_EQ(control(id, "mute").json()["metadata"]["microphone_muted"], true);
    EXPECT_EQ(control(id, "unmute").status, 200);
    EXPECT_EQ(control(id, "dtmf", Json{{"digit", "5"}}).status, 200);
    EXPECT_TRUE(phone.wait_for_event("\"param\":\"5\"", 10s)) << phone.events();

    phone.command("hangup");
    const Json ended = follow(id, [](const Json& c) { return c.value("state", "") != "active"; });
    EXPECT_EQ(ended["state"], "completed");
    EXPECT_EQ(ended["metadata"]["remote_hangup"], true);
    EXPECT_TRUE(ended["metadata"]["remote_hangup_reason"].is_string());
    EXPECT_TRUE(capture.wait_for("[call-telephony] remote hangup completed call=" + id, 10s));

    // After a restart the call is still listed.
    stop();
    start();
    const auto listed = get("/api/v1/calls", operator_token).json();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["state"], "completed");
}

TEST_F(PhoneCallsOverHttp, HangingUpFromTheServerSendsByeToTheFarEnd) {
    QUORVEL_REQUIRE_PEER(KamailioRegistrar::available() && BaresipAgent::available(), "kamailio, baresip or sox");
    BaresipAgent phone;
    start_with_far_end(phone.gateway_uri());

    const std::string id = dial();
    ASSERT_EQ(follow(id, settled)["state"], "active");
    ASSERT_TRUE(phone.wait_for_event("CALL_ESTABLISHED", 10s)) << phone.events();
    const auto completed = control(id, "complete");
    ASSERT_EQ(completed.status, 200) << completed.body;
    EXPECT_EQ(completed.json()["state"], "completed");
    EXPECT_FALSE(completed.json()["metadata"].contains("telephony_hangup_error")) << completed.body;
    EXPECT_TRUE(phone.wait_for_event("CALL_CLOSED", 10s)) << phone.events();
    // The watcher leaves a call ended here alone.
    EXPECT_FALSE(get("/api/v1/calls/" + id, operator_token).json()["metadata"].contains("remote_hangup"));
}

TEST_F(PhoneCallsOverHttp, AFarEndThatRefusesFailsTheCallWithItsAnswer) {
    QUORVEL_REQUIRE_PEER(KamailioRegistrar::available() && SippPeer::available(), "kamailio or sipp");
    SippPeer far_end(
        "<recv request=\"INVITE\"/>\n"
        "<send><![CDATA[\n\nSIP/2.0 486 Busy Here\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]far[call_number]\n"
        "[last_Call-ID:]\n[last_CSeq:]\nContact: <sip:far@[local_ip]:[local_port]>\nContent-Length: 0\n\n]]></send>\n"
        "<recv request=\"ACK\"/>\n");
    start_with_far_end("sip:127.0.0.1:" + std::to_string(far_end.port()));

    const std::string id = dial();
    const Json failed = follow(id, settled);
    EXPECT_EQ(failed["state"], "failed") << failed.dump() << far_end.diagnostics();
    EXPECT_NE(failed["failure_reason"].get<std::string>().find("486 Busy Here"), std::string::npos) << failed.dump();
    EXPECT_FALSE(failed["ended_at"].is_null());
}

// The whole road of a translated phone call: baresip's speech goes through the server's bridge to
// the fake OpenAI service and back, and the call's transcript is kept.
TEST_F(PhoneCallsOverHttp, ABridgedCallIsInterpretedHeldMutedAndKeptWhenTheFarEndHangsUp) {
    QUORVEL_REQUIRE_PEER(KamailioRegistrar::available() && BaresipAgent::available(), "kamailio, baresip or sox");
    FakeOpenAIServer openai;
    env.set("OPENAI_API_KEY", openai.api_key()).set("OPENAI_BASE_URL", openai.base_url());
    BaresipAgent phone;
    start_with_far_end(phone.gateway_uri());

    const std::string id = dial();
    const Json active = follow(id, settled);
    ASSERT_EQ(active["state"], "active") << active.dump();
    EXPECT_EQ(active["metadata"]["sip_ai_bridge"], "active") << active.dump();
    EXPECT_FALSE(active["metadata"].contains("sip_ai_bridge_error")) << active.dump();
    EXPECT_TRUE(active["metadata"]["local_media_port"].is_number_integer());
    const std::string transport_call_id = active["telephony"]["transport_call_id"];

    // One session per direction, each translating into the listener's language, the call id as the
    // safety identifier.
    ASSERT_EQ(openai.realtime_session_count(), 2u);
    std::set<std::string> languages;
    for (std::size_t i = 0; i < 2; ++i) {
        const auto session = openai.realtime_session(i);
        languages.insert(session.output_language.value_or(""));
        EXPECT_EQ(session.header("OpenAI-Safety-Identifier"), id);
        EXPECT_EQ(session.header("Authorization"), "Bearer " + openai.api_key());
    }
    EXPECT_EQ(languages, (std::set<std::string>{"ru", "de"}));

    // baresip's tone is the phone party's speech: it reaches the fake, and its translation comes back
    // as transcript entries and figures in the call.
    const Json spoken = follow(id, [](const Json& c) {
        const Json metadata = c.value("metadata", Json::object());
        if (!metadata.contains("realtime_metrics") || !metadata.value("transcript", Json()).is_array()) return false;
        for (const auto& entry : metadata["transcript"]) {
            if (entry.is_object() && entry.value("direction", "") == "client_to_operator") return true;
        }
        return false;
    });
    EXPECT_TRUE(spoken["metadata"]["realtime_metrics"].is_object());

    // While the call is held, the phone's audio no longer reaches the translation: RTP keeps coming
    // in (counted by the media session) and nothing more is appended.
    const auto gateway =
        std::dynamic_pointer_cast<infrastructure::SocketCallTelephonyGateway>(runtime.state->call_telephony_gateway);
    ASSERT_NE(gateway, nullptr);
    const auto media = gateway->media_session(transport_call_id);
    ASSERT_EQ(control(id, "pause").json()["state"], "paused");
    const auto phone_session_audio = [&] {
        std::size_t most = 0;
        for (std::size_t i = 0; i < 2; ++i) most = std::max(most, openai.realtime_session(i).audio.size());
        return most;
    };
    // Frames already handed to the bridge may still arrive: let 10 more packets pass, then measure.
    const auto received = media->stats().packets_received;
    ASSERT_TRUE(eventually([&] { return media->stats().packets_received > received + 10; }, 10s));
    const std::size_t appended_on_hold = phone_session_audio();
    const auto later = media->stats().packets_received;
    ASSERT_TRUE(eventually([&] { return media->stats().packets_received > later + 50; }, 10s));
    EXPECT_EQ(phone_session_audio(), appended_on_hold);
    ASSERT_EQ(control(id, "resume").json()["state"], "active");
    EXPECT_TRUE(openai.wait_until([&] { return phone_session_audio() > appended_on_hold; }));

    EXPECT_EQ(control(id, "mute").json()["metadata"]["microphone_muted"], true);
    EXPECT_EQ(control(id, "dtmf", Json{{"digit", "5"}}).status, 200);
    EXPECT_TRUE(phone.wait_for_event("\"param\":\"5\"", 10s)) << phone.events();

    phone.command("hangup");
    const Json ended = follow(id, [](const Json& c) { return c.value("state", "") != "active"; });
    EXPECT_EQ(ended["state"], "completed");
    EXPECT_EQ(ended["metadata"]["remote_hangup"], true);
    EXPECT_TRUE(openai.wait_until([&] { return openai.realtime_session(0).ended && openai.realtime_session(1).ended; }));

    // The stored call keeps the bridge's final entries, and is still there after a restart.
    stop();
    start();
    const Json stored = get("/api/v1/calls/" + id, operator_token).json();
    EXPECT_EQ(stored["state"], "completed");
    ASSERT_TRUE(stored["metadata"]["transcript"].is_array()) << stored.dump();
    bool final_entry = false;
    for (const auto& entry : stored["metadata"]["transcript"]) final_entry = final_entry || !entry.contains("partial");
    EXPECT_TRUE(final_entry) << stored["metadata"]["transcript"].dump();
}

// The operator's desktop over the audio WebSocket: its microphone, paced in real time, reaches the
// phone through the translation into the phone party's language, and the phone party's translation
// comes back on the client participant's socket.
TEST_F(PhoneCallsOverHttp, TheOperatorsDesktopSpeaksAndListensOverTheAudioWebSocket) {
    QUORVEL_REQUIRE_PEER(KamailioRegistrar::available() && BaresipAgent::available(), "kamailio, baresip or sox");
    FakeOpenAIServer openai;
    env.set("OPENAI_API_KEY", openai.api_key()).set("OPENAI_BASE_URL", openai.base_url());
    BaresipAgent phone;
    start_with_far_end(phone.gateway_uri());
    const auto other = sign_up("other");

    const std::string id = dial();
    const Json active = follow(id, settled);
    ASSERT_EQ(active["metadata"]["sip_ai_bridge"], "active") << active.dump();
    const std::string operator_id = active["metadata"]["operator_participant_id"];
    const std::string client_id = active["metadata"]["client_participant_id"];
    const auto socket_path = [&](const std::string& participant) {
        return "/ws/calls/" + id + "/participants/" + participant + "/audio";
    };

    // Another company is refused before anything is set up.
    {
        WebSocketTestClient foreign(server->port(), socket_path(client_id), bearer(other.token));
        const auto refusal = foreign.read_json();
        ASSERT_TRUE(refusal.has_value());
        EXPECT_EQ(refusal->value("error", ""), "call_access_denied");
        EXPECT_FALSE(foreign.read().has_value());
        ASSERT_TRUE(foreign.closed().has_value());
        EXPECT_EQ(foreign.closed()->code, 4003);
    }

    WebSocketTestClient op(server->port(), socket_path(operator_id), bearer(operator_token));
    EXPECT_EQ(op.read_json().value_or(Json())["audio_input_enabled"], true);
    WebSocketTestClient listener(server->port(), socket_path(client_id), bearer(operator_token));
    EXPECT_EQ(listener.read_json().value_or(Json())["websocket_tts_enabled"], true);
    EXPECT_EQ(listener.read_json().value_or(Json())["sample_rate"], 16000);

    // The session that translates into the phone party's language hears the operator.
    std::size_t into_phone = 0;
    for (std::size_t i = 0; i < openai.realtime_session_count(); ++i) {
        if (openai.realtime_session(i).output_language == "de") into_phone = i;
    }
    const auto heard = [&] { return openai.realtime_session(into_phone).audio.size(); };

    // The desktop's microphone: a 1234 Hz voice in 20 ms frames of 16 kHz PCM, sent in real time.
    constexpr double VOICE_HZ = 1234;
    const auto speak = [&](double seconds) {
        const auto samples = sine_samples(seconds, VOICE_HZ, 6000, 16000);
        const auto bytes = pcm16_bytes(samples);
        auto next = std::chrono::steady_clock::now();
        for (std::size_t at = 0; at + 640 <= bytes.size(); at += 640) {
            op.send_binary(std::string(reinterpret_cast<const char*>(bytes.data() + at), 640));
            next += std::chrono::milliseconds(20);
            std::this_thread::sleep_until(next);
        }
        // Its pong comes after the server has handed every frame to the bridge.
        op.send_text("ping");
        EXPECT_EQ(op.read_json().value_or(Json())["type"], "pong");
        return bytes.size() * 3 / 2;  // what the session takes at 24 kHz
    };
    const std::size_t before = heard();
    const std::size_t spoken = speak(1.0);
    ASSERT_TRUE(openai.wait_until([&] { return heard() >= before + spoken * 9 / 10; })) << heard() - before;
    const auto voice = openai.realtime_session(into_phone).audio.substr(before);
    std::vector<std::int16_t> voice_samples(voice.size() / 2);
    std::memcpy(voice_samples.data(), voice.data(), voice_samples.size() * 2);
    EXPECT_GT(tone_share(loud_part(voice_samples, 24000), VOICE_HZ, 24000), 0.8);
    EXPECT_LE(heard() - before, spoken * 11 / 10);

    // Held, then muted: nothing the operator says reaches the translation. Each time, speech after
    // the resumption is what arrives next, and only it.
    for (const auto& [off, on] : {std::pair{"pause", "resume"}, std::pair{"mute", "unmute"}}) {
        SCOPED_TRACE(off);
        const auto stopped = control(id, off);
        ASSERT_EQ(stopped.status, 200) << stopped.body;
        const std::size_t at_rest = heard();
        const std::size_t unheard = speak(0.4);
        const auto resumed = control(id, on);
        ASSERT_EQ(resumed.status, 200) << resumed.body;
        const std::size_t marker = speak(0.2);
        ASSERT_TRUE(openai.wait_until([&] { return heard() >= at_rest + marker * 9 / 10; }));
        // Any of the unheard speech would add far more than the tail of what came before.
        EXPECT_LT(heard() - at_rest, marker + unheard / 2);
    }

    // The phone party's translation for the operator: the fake's tone for the operator's language.
    std::string played;
    while (played.size() < 16000 * 2) {
        const auto message = listener.read();
        ASSERT_TRUE(message.has_value()) << "the client socket's stream ended";
        if (message->binary) played += message->data;
    }
    std::vector<std::int16_t> played_samples(played.size() / 2);
    std::memcpy(played_samples.data(), played.data(), played_samples.size() * 2);
    EXPECT_GT(tone_share(loud_part(played_samples, 16000), FakeOpenAIServer::tone_frequency("ru"), 16000), 0.5);

    EXPECT_EQ(control(id, "dtmf", Json{{"digit", "7"}}).status, 200);
    EXPECT_TRUE(phone.wait_for_event("\"param\":\"7\"", 10s)) << phone.events();
    const Json spoken_both = follow(id, [](const Json& c) {
        const Json metadata = c.value("metadata", Json::object());
        if (!metadata.contains("realtime_metrics") || !metadata.value("transcript", Json()).is_array()) return false;
        std::set<std::string> directions;
        for (const auto& entry : metadata["transcript"]) directions.insert(entry.value("direction", ""));
        return directions.count("operator_to_client") && directions.count("client_to_operator");
    });
    EXPECT_TRUE(spoken_both["metadata"]["realtime_metrics"].is_object());

    phone.command("hangup");
    const Json ended = follow(id, [](const Json& c) { return c.value("state", "") != "active"; });
    EXPECT_EQ(ended["state"], "completed");

    // baresip recorded the translation of the operator's speech: in each 20 ms of sound the fake's
    // tone for German is the strongest of the tones in play (short stretches, so that the pauses
    // and cuts between the bursts do not blur it).
    ASSERT_TRUE(eventually([&] { return !phone.received_recordings().empty(); }, 10s));
    const auto recording = read_wav_samples(phone.received_recordings().front());
    const double german_hz = FakeOpenAIServer::tone_frequency("de");
    const std::vector<double> others = {FakeOpenAIServer::tone_frequency("ru"), VOICE_HZ, 1000.0};
    const std::size_t window = static_cast<std::size_t>(recording.rate / 50);
    std::size_t loud = 0, german = 0;
    for (std::size_t at = 0; at + window <= recording.samples.size(); at += window) {
        const std::vector<std::int16_t> part(recording.samples.begin() + static_cast<long>(at),
                                             recording.samples.begin() + static_cast<long>(at + window));
        double energy = 0;
        for (const auto v : part) energy += double(v) * v;
        if (std::sqrt(energy / double(window)) < 500) continue;
        ++loud;
        const double share = tone_share(part, german_hz, recording.rate);
        if (std::all_of(others.begin(), others.end(),
                        [&](double hz) { return share > tone_share(part, hz, recording.rate); })) {
            ++german;
        }
    }
    // baresip keeps speaking, so the bridge's barge-in cuts some of the playback short.
    EXPECT_GE(loud, 10u);
    EXPECT_GE(german * 10, loud * 8) << german << " of " << loud;

    stop();
    start();
    const Json stored = get("/api/v1/calls/" + id, operator_token).json();
    EXPECT_EQ(stored["state"], "completed");
    EXPECT_TRUE(stored["metadata"]["transcript"].is_array()) << stored.dump();
    for (const auto& line : capture.lines()) {
        EXPECT_EQ(line.find(openai.api_key()), std::string::npos) << line;
        EXPECT_EQ(line.find(operator_token), std::string::npos) << line;
    }
}

// The translation service dies mid-call and comes back on the same address: meanwhile the phone
// hears the operator's own voice, then the translation again, and the call says what happened.
TEST_F(PhoneCallsOverHttp, APhoneHearsTheOperatorDirectlyWhileTheTranslationServiceIsDown) {
    QUORVEL_REQUIRE_PEER(KamailioRegistrar::available() && BaresipAgent::available(), "kamailio, baresip or sox");
    TempDir logs;
    FakeOpenAIProcess openai(logs.path());
    openai.start();
    const std::string api_key = FakeOpenAIOptions{}.api_key;
    env.set("OPENAI_API_KEY", api_key).set("OPENAI_BASE_URL", openai.base_url());
    BaresipAgent phone;
    start_with_far_end(phone.gateway_uri());

    const std::string id = dial();
    const Json active = follow(id, settled);
    ASSERT_EQ(active["metadata"]["sip_ai_bridge"], "active") << active.dump();
    const std::string operator_id = active["metadata"]["operator_participant_id"];
    WebSocketTestClient op(server->port(), "/ws/calls/" + id + "/participants/" + operator_id + "/audio",
                           bearer(operator_token));
    ASSERT_EQ(op.read_json().value_or(Json())["audio_input_enabled"], true);
    // The desktop's speaker: the socket of the client participant, told how it hears the call.
    const std::string client_id = active["metadata"]["client_participant_id"];
    WebSocketTestClient listener(server->port(), "/ws/calls/" + id + "/participants/" + client_id + "/audio",
                                 bearer(operator_token), EVENT_WAIT);
    ASSERT_EQ(listener.read_json().value_or(Json())["websocket_tts_enabled"], true);
    const auto next_translation_state = [&]() -> std::string {
        while (const auto message = listener.read()) {
            if (message->binary) continue;
            const Json parsed = Json::parse(message->data, nullptr, false);
            if (parsed.is_object() && parsed.value("type", "") == "translation.state") return parsed.value("state", "");
        }
        return "the socket ended or fell silent";
    };

    // The desktop's microphone: a 1234 Hz voice in 20 ms frames, sent in real time for the whole test.
    constexpr double VOICE_HZ = 1234;
    const auto voice = pcm16_bytes(sine_samples(1.0, VOICE_HZ, 6000, 16000));
    std::atomic<bool> speaking{true};
    std::thread desktop([&] {
        auto next = std::chrono::steady_clock::now();
        for (std::size_t at = 0; speaking.load(); at = (at + 640) % voice.size()) {
            op.send_binary(std::string(reinterpret_cast<const char*>(voice.data() + at), 640));
            next += std::chrono::milliseconds(20);
            std::this_thread::sleep_until(next);
        }
    });
    struct Silence {
        std::atomic<bool>& flag;
        std::thread& thread;
        ~Silence() {
            flag.store(false);
            if (thread.joinable()) thread.join();
        }
    } silence{speaking, desktop};

    // In how many 20 ms stretches of the last second baresip received `hz` as the strongest of the
    // tones in play (the translation into German, the operator's own voice, baresip's own prompt).
    const double german_hz = FakeOpenAIServer::tone_frequency("de");
    const std::vector<double> tones = {german_hz, VOICE_HZ, FakeOpenAIServer::tone_frequency("ru"), 1000.0};
    const auto heard_lately = [&](double hz) {
        const auto recordings = phone.received_recordings();
        if (recordings.empty()) return std::size_t{0};
        const auto recording = read_wav_samples(recordings.front());
        const std::size_t window = static_cast<std::size_t>(std::max(recording.rate, 8000) / 50);
        const std::size_t span = window * 50;
        if (recording.samples.size() < span) return std::size_t{0};
        std::size_t count = 0;
        for (std::size_t at = recording.samples.size() - span; at + window <= recording.samples.size(); at += window) {
            const std::vector<std::int16_t> part(recording.samples.begin() + static_cast<long>(at),
                                                 recording.samples.begin() + static_cast<long>(at + window));
            double energy = 0;
            for (const auto v : part) energy += double(v) * v;
            if (std::sqrt(energy / double(window)) < 500) continue;
            const double share = tone_share(part, hz, recording.rate);
            if (std::all_of(tones.begin(), tones.end(), [&](double other) {
                    return other == hz || share > tone_share(part, other, recording.rate);
                })) {
                ++count;
            }
        }
        return count;
    };
    const auto bridge_reads = [&](const std::string& state) {
        return follow(id, [&](const Json& c) {
            return c.value("metadata", Json::object()).value("sip_ai_bridge", "") == state;
        });
    };

    ASSERT_TRUE(eventually([&] { return heard_lately(german_hz) >= 10; }, EVENT_WAIT)) << phone.log();

    openai.kill();
    const Json down = bridge_reads("reconnecting");
    ASSERT_TRUE(down["metadata"]["sip_ai_bridge_interruptions"].is_array()) << down.dump();
    EXPECT_EQ(next_translation_state(), "direct");
    EXPECT_TRUE(eventually([&] { return heard_lately(VOICE_HZ) >= 10; }, EVENT_WAIT));

    openai.start(openai.port());
    const Json back = bridge_reads("active");
    const Json interruptions = back["metadata"]["sip_ai_bridge_interruptions"];
    ASSERT_EQ(interruptions.size(), 2u) << back.dump();
    std::set<std::string> directions;
    for (const auto& entry : interruptions) {
        directions.insert(entry.value("direction", ""));
        EXPECT_EQ(entry["state"], "recovered") << entry.dump();
        EXPECT_TRUE(entry["recovered_at"].is_string()) << entry.dump();
    }
    EXPECT_EQ(directions, (std::set<std::string>{"operator_to_client", "client_to_operator"}));
    EXPECT_EQ(next_translation_state(), "translated");
    EXPECT_TRUE(eventually([&] { return heard_lately(german_hz) >= 10; }, EVENT_WAIT));

    phone.command("hangup");
    EXPECT_EQ(follow(id, [](const Json& c) { return c.value("state", "") != "active"; })["state"], "completed");
    for (const auto& line : capture.lines()) EXPECT_EQ(line.find(api_key), std::string::npos) << line;
}

}  // namespace
