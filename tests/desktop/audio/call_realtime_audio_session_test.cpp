// The live audio client against a scripted loopback WebSocket peer (the server admits company
// accounts only to phone calls, so turn mode and the failures a real server rarely gives are
// scripted here), with the test sound card as microphone and speaker.
#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtTest/QSignalSpy>

#include <condition_variable>
#include <mutex>

#include "common/errors.hpp"
#include "desktop/audio/audio.hpp"
#include "tests/desktop/qt_events.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_audio_device.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/scripted_websocket_peer.hpp"

using namespace quorvel;
using namespace quorvel::desktop;
using namespace quorvel::testing;

namespace {

// Runs the audio session against scripted peers and checks both directions of sound along with the
// signals, statuses and counters it gives out. Each client opens two sockets for one call, and the
// peer's script tells them apart by the participant id in the request target. Microphone blocks
// pushed into the fake device travel over the speaker socket into a Side record, while speech sent
// by the script on the listener socket ends in the fake output. Scripts run beside the test's own
// thread, so the two meet through the mutex and latch in Side. A session counts as connected after
// both sockets have received their own ready message, and tests wait for that before they push
// sound.
const Uuid CALL_ID = Uuid::parse("2c1d0e9f-8a7b-4c6d-9e5f-4a3b2c1d0e9f");
const std::string SPEAKER = "11111111-1111-4111-8111-111111111111";
const std::string LISTENER = "22222222-2222-4222-8222-222222222222";

// Makes 16-bit mono samples, low byte first. The default of 320 frames gives 640 bytes, which is
// 20 ms at 16000 Hz. A large level makes a loud block and 0 makes silence.
std::string pcm_block(int level, std::size_t frames = 320, std::uint16_t tag = 0) {
    std::string bytes(frames * 2, '\0');
    for (std::size_t i = 0; i < frames; ++i) {
        // The sign flips with each sample, so the block swings around zero with a steady strength.
        // Level 4000 is stored as A0 0F and -4000 as 60 F0.
        const auto value = static_cast<std::int16_t>((i % 2 == 0) ? level : -level);
        bytes[2 * i] = static_cast<char>(value & 0xFF);
        bytes[2 * i + 1] = static_cast<char>((value >> 8) & 0xFF);
    }
    if (frames >= 2) {  // the second sample carries a tag so that a test can follow blocks
        // The tag replaces the second sample, so it sits in bytes 2 and 3: tag 300 becomes 2C 01.
        // Small tags leave a quiet block quiet.
        bytes[2] = static_cast<char>(tag & 0xFF);
        bytes[3] = static_cast<char>(tag >> 8);
    }
    return bytes;
}

// The frame count is half the byte count because the samples are 16-bit mono. The session must
// have opened the microphone already, since device.input is null until then.
void push(FakeAudioDevice& device, const std::string& bytes) {
    device.input->push_block(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), bytes.size() / 2);
}

// The extra fields are written last, so a key that is also in the base message replaces the base
// value.
Json ready(const std::string& participant, const std::string& language, Json extra = Json::object()) {
    Json message = {{"type", "connection.ready"}, {"call_id", CALL_ID.to_string()},
                    {"participant_id", participant}, {"source_language_code", language}};
    for (auto& [key, value] : extra.items()) message[key] = value;
    return message;
}

// What one side of the peer saw, and a latch its script may wait on.
struct Side {
    // Guards the fields below, which the peer's script and the test both touch. One condition
    // variable serves arrivals, the end and the release, so each change wakes all waiters and each
    // waiter checks its own condition.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<WebSocketPeerMessage> received;
    std::optional<std::string> authorization;
    bool ended = false;
    // Stays true once set, so a release that comes before the wait is not lost. A script that
    // wants to wait again has to clear it under the mutex.
    bool released = false;

    void record(const WebSocketPeerMessage& m) {
        std::lock_guard lock(mutex);
        received.push_back(m);
        changed.notify_all();
    }
    void end() {
        std::lock_guard lock(mutex);
        ended = true;
        changed.notify_all();
    }
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
    // Waits without a time limit, so a test whose script stops here must call release() to let it
    // go on.
    void wait_released() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return released; });
    }
    // The predicate runs with the mutex held and sees the list as it stands. It must not call
    // another method of the same Side, which would lock the mutex a second time. After a timeout
    // the result is the predicate's last answer.
    template <typename P>
    bool wait(P predicate, std::chrono::seconds timeout = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return predicate(received); });
    }
    bool wait_ended(std::chrono::seconds timeout = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return ended; });
    }
    // Returns a copy, so the test can go through the messages while the script keeps recording.
    std::vector<WebSocketPeerMessage> snapshot() {
        std::lock_guard lock(mutex);
        return received;
    }
    // Reads until the client goes, recording everything.
    void drain(ScriptedWebSocketConnection& c) {
        while (auto m = c.receive()) record(*m);
        // Marks the end after the last message is recorded, so a test that has seen wait_ended()
        // succeed finds the full list in snapshot().
        end();
    }
};

// Searches for the name with its quotes, so a longer type that merely begins with it does not
// match. Binary frames are passed over, since sound bytes could contain anything.
bool has_text(const std::vector<WebSocketPeerMessage>& messages, const std::string& type) {
    for (const auto& m : messages) {
        if (!m.binary && m.data.find("\"" + type + "\"") != std::string::npos) return true;
    }
    return false;
}

// The order of the checks matters: back() needs a list that is not empty, and a binary frame must
// not reach the JSON parser. Comparing parsed values keeps spacing out of the result.
bool farewell_last(const std::vector<WebSocketPeerMessage>& messages) {
    return !messages.empty() && !messages.back().binary && Json::parse(messages.back().data) == Json{{"type", "close"}};
}

// Bundles a session with its fake sound card and one spy per signal. The spies are declared after
// the session, so they are destroyed before the object they watch.
struct Client {
    // Shared with the session through its options, so the test can push sound in and look at the
    // opened streams from outside.
    std::shared_ptr<FakeAudioDevice> device = std::make_shared<FakeAudioDevice>();
    std::unique_ptr<CallRealtimeAudioSession> session;
    std::unique_ptr<QSignalSpy> connected, disconnected, statuses, errors, started, stopped, recognized, translated,
        completed, tts_started, tts_finished;

    explicit Client(const std::string& base_url) {
        CallRealtimeAudioSession::Options options;
        options.device = device;
        // The speaker id and the token carry outer blanks on purpose. The first test that connects
        // expects "Bearer token-7", so the token must be trimmed before it goes into the header.
        session = std::make_unique<CallRealtimeAudioSession>(base_url, CALL_ID, " " + SPEAKER + " ", LISTENER,
                                                             " token-7 ", nullptr, options);
        auto* s = session.get();
        // The spies are attached before start() is called, so signals from the first moments of a
        // run are counted too.
        connected = std::make_unique<QSignalSpy>(s, &CallRealtimeAudioSession::connected);
        disconnected = std::make_unique<QSignalSpy>(s, &CallRealtimeAudioSession::disconnected);
        statuses = std::make_unique<QSignalSpy>(s, &CallRealtimeAudioSession::status_changed);
        errors = std::make_unique<QSignalSpy>(s, &CallRealtimeAudioSession::error_occurred);
        started = std::make_unique<QSignalSpy>(s, &CallRealtimeAudioSession::speech_started);
        stopped = std::make_unique<QSignalSpy>(s, &CallRealtimeAudioSession::speech_stopped);
        recognized = std::make_unique<QSignalSpy>(s, &CallRealtimeAudioSession::recognized_text);
        translated = std::make_unique<QSignalSpy>(s, &CallRealtimeAudioSession::translated_text);
        completed = std::make_unique<QSignalSpy>(s, &CallRealtimeAudioSession::turn_completed);
        tts_started = std::make_unique<QSignalSpy>(s, &CallRealtimeAudioSession::tts_started);
        tts_finished = std::make_unique<QSignalSpy>(s, &CallRealtimeAudioSession::tts_finished);
    }

    // Lists the statuses in the order they were emitted, which lets tests compare the positions of
    // two texts or take the last one.
    std::vector<std::string> status_texts() const {
        std::vector<std::string> out;
        for (const auto& s : *statuses) out.push_back(s.at(0).toString().toStdString());
        return out;
    }
    bool saw_status(const std::string& text) const {
        const auto all = status_texts();
        return std::find(all.begin(), all.end(), text) != all.end();
    }
};

// Relies on the participant id being part of the socket path. Whatever does not carry the
// speaker's id is treated as the listener.
bool is_speaker(const ScriptedWebSocketConnection& c) { return c.target().find(SPEAKER) != std::string::npos; }

}  // namespace

TEST(CallRealtimeAudioSession, RefusesBadArgumentsAtConstruction) {
    struct Case {
        std::string base, speaker, listener, token;
        const char* message;
    };
    // The fourth row has the same id with a blank in front. It is refused as a duplicate, so the
    // ids are compared after trimming.
    const Case cases[] = {
        {"  ", SPEAKER, LISTENER, "t", "backend_base_url cannot be empty."},
        {"http://h", " ", LISTENER, "t", "speaker_participant_id cannot be empty."},
        {"http://h", SPEAKER, "", "t", "listener_participant_id cannot be empty."},
        {"http://h", SPEAKER, " " + SPEAKER, "t", "speaker_participant_id and listener_participant_id must be different."},
        {"http://h", SPEAKER, LISTENER, "  ", "access_token cannot be empty."},
    };
    for (const auto& c : cases) {
        try {
            CallRealtimeAudioSession session(c.base, CALL_ID, c.speaker, c.listener, c.token);
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const ValueError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(CallRealtimeAudioSession, BuildsTheSocketAddressFromTheRestBase) {
    const std::string tail = "/ws/calls/" + CALL_ID.to_string() + "/participants/p-1/audio";
    // A base without a scheme gets ws, and https gives wss in either letter case. Trailing slashes
    // are all removed before the tail is added, so "/api///" becomes "/api". The query and the
    // fragment are dropped.
    const std::pair<const char*, std::string> cases[] = {
        {"127.0.0.1:8000", "ws://127.0.0.1:8000" + tail},
        {"http://h.example", "ws://h.example" + tail},
        {"HTTPS://h.example/api/", "wss://h.example/api" + tail},
        {"https://h.example:8443/api///", "wss://h.example:8443/api" + tail},
        {"http://h.example/x?q=1#f", "ws://h.example/x" + tail},
    };
    for (const auto& [base, expected] : cases) {
        EXPECT_EQ(CallRealtimeAudioSession::build_websocket_url(base, CALL_ID, " p-1 "), expected) << base;
    }
}

TEST(CallRealtimeAudioSession, ServerErrorTextsAndTheLatencyLine) {
    // With both texts present the code follows in brackets, and with one present it stands alone.
    // A blank text counts as absent, and so does a message that is not a string, such as 5. With
    // nothing usable the general text is returned.
    const std::pair<Json, const char*> cases[] = {
        {Json{{"message", " Call is paused. "}, {"error", "call_not_active"}}, "Call is paused. [call_not_active]"},
        {Json{{"message", "Only text"}}, "Only text"},
        {Json{{"error", " code_only "}, {"message", "  "}}, "code_only"},
        {Json::object(), "Backend realtime audio error."},
        {Json{{"message", 5}}, "Backend realtime audio error."},
    };
    for (const auto& [message, expected] : cases) {
        EXPECT_EQ(CallRealtimeAudioSession::server_error_text(message), expected) << message.dump();
    }
}

TEST(CallRealtimeAudioSession, ATurnGoesOutLiveAndTranslatedSpeechPlays) {
    // Declared before the peer, so both records outlive the peer whose script refers to them.
    Side speaker, listener;
    ScriptedWebSocketPeer peer([&](ScriptedWebSocketConnection& c) {
        Side& side = is_speaker(c) ? speaker : listener;
        {
            // The header is stored before ready is sent. The client cannot report itself connected
            // without both ready messages, so both values are in place when the test compares
            // them.
            std::lock_guard lock(side.mutex);
            side.authorization = c.header("Authorization");
        }
        if (is_speaker(c)) {
            c.send_text(ready(SPEAKER, "ru").dump());
            while (auto m = c.receive()) {
                speaker.record(*m);
                // The answers wait for the turn's stop message, so the recorded messages are those
                // of one whole turn. A failure sent after the completion checks that a failed turn
                // is reported without ending the run.
                if (!m->binary && m->data.find("audio.turn.stop") != std::string::npos) {
                    c.send_text(R"({"type":"audio.chunk.received","sequence":1})");
                    c.send_text(R"({"type":"audio.turn.ready"})");
                    c.send_text(R"({"type":"audio.turn.processing"})");
                    c.send_text(R"({"type":"audio.turn.completed","result":{"mode":"realtime","recognized_text":"Привет"}})");
                    c.send_text(R"({"type":"audio.turn.failed","error":"audio_turn_processing_failed","message":"late"})");
                }
            }
            speaker.end();
            return;
        }
        // Another participant's message before the listener's own ready is skipped.
        c.send_text(R"({"type":"audio.chunk.received"})");
        c.send_text(ready(LISTENER, "de").dump());
        // Holds the translation back until the microphone half has been checked and the log
        // capture is in place.
        listener.wait_released();
        // 2880 bytes are 1440 samples, or 60 ms at 24000 Hz.
        const std::string frame(2880, '\x01');
        c.send_text(R"({"type":"translation.committed","source_text":" Привет ","translated_text":" Hallo "})");
        c.send_text(R"({"type":"translation.audio.stream.start","stream_id":"a"})");
        c.send_binary(std::string(100, '\x09'));  // no chunk header: dropped
        c.send_text(R"({"type":"translation.audio.chunk","sequence":1})");
        c.send_binary(frame);
        c.send_text(R"({"type":"translation.audio.chunk","sequence":2})");
        c.send_binary(frame + "\x05");  // an odd byte at the end is not a whole sample
        c.send_text(R"({"type":"translation.audio.stream.end"})");
        c.send_text(R"({"type":"translation.ready","recognized_text":"x","translated_text":"y","total_duration_seconds":1.5})");
        listener.drain(c);
    });

    // The extra slash must not end up doubled in the socket path.
    Client client(peer.base_url() + "/");
    client.session->start();
    EXPECT_TRUE(client.session->is_running());
    ASSERT_TRUE(client.connected->wait(20000));
    EXPECT_EQ(speaker.authorization, "Bearer token-7");
    EXPECT_EQ(listener.authorization, "Bearer token-7");
    // The first language comes from the speaker's ready message and the second from the
    // listener's.
    ASSERT_TRUE(until([&] { return client.saw_status("AI audio: готов (ru → de)"); }));
    ASSERT_TRUE(client.device->input);
    EXPECT_EQ(client.device->last_format.sample_rate, 16000);
    EXPECT_EQ(client.device->last_format.frames_per_block, 320u);

    // 12 quiet blocks, one loud one, then silence until the turn ends.
    for (int i = 0; i < 12; ++i) push(*client.device, pcm_block(0, 320, static_cast<std::uint16_t>(i)));
    // The loud block opens the turn. Of the twelve quiet blocks before it, tagged 0 to 11, the
    // last ten are kept as pre-roll, and blocks 0 and 1 have already fallen out.
    push(*client.device, pcm_block(4000));
    // These 23 blocks are 460 ms of silence, enough to end the turn.
    for (int i = 0; i < 23; ++i) push(*client.device, pcm_block(0));
    ASSERT_TRUE(speaker.wait([](const auto& r) { return has_text(r, "audio.turn.stop"); }));
    const auto sent = speaker.snapshot();
    // The four messages are the start, the joined pre-roll, the loud block and the stop. The
    // closing silence is not sent.
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(Json::parse(sent[0].data), (Json{{"type", "audio.turn.start"}, {"format", "pcm_s16le"}}));
    EXPECT_TRUE(sent[1].binary);
    EXPECT_EQ(sent[1].data.size(), 10u * 640u);  // the pre-roll as one frame: blocks 2 to 11
    // Byte 2 of the joined frame is the low byte of its first block's tag, so the value 2 proves
    // where the pre-roll begins.
    EXPECT_EQ(static_cast<unsigned char>(sent[1].data[2]), 2);
    EXPECT_EQ(sent[2].data, pcm_block(4000));
    EXPECT_EQ(Json::parse(sent[3].data), (Json{{"type", "audio.turn.stop"}}));
    // Both counts are awaited together, because the late failure arrives after the completion.
    ASSERT_TRUE(until([&] { return client.completed->count() == 1 && client.errors->count() == 1; }));
    EXPECT_EQ(Json::parse(client.completed->at(0).at(0).toString().toStdString())["recognized_text"], "Привет");
    EXPECT_EQ(client.errors->at(0).at(0).toString(), "late [audio_turn_processing_failed]");  // the run goes on
    EXPECT_EQ(client.started->count(), 1);
    EXPECT_EQ(client.stopped->count(), 1);

    // The capture must exist before the release, or the lines logged for the first speech frame
    // would be missed.
    LogCapture log;
    listener.release();
    ASSERT_TRUE(until([&] { return client.saw_status("AI: перевод готов за 1.50 c"); }));
    auto output = client.device->output;
    ASSERT_TRUE(output);
    // Two writes remain of three binary frames. The 100 bytes without a chunk message are gone,
    // and the frame of 2881 bytes was cut to 2880.
    EXPECT_EQ(output->write_sizes(), (std::vector<std::size_t>{2880, 2880}));
    EXPECT_EQ(client.device->last_output_format.sample_rate, 24000);  // no rate in the stream start
    // One start and one finish cover the whole stream, not each chunk.
    EXPECT_EQ(client.tts_started->count(), 1);
    EXPECT_EQ(client.tts_finished->count(), 1);
    EXPECT_EQ(client.recognized->at(0).at(0).toString(), "Привет");
    EXPECT_EQ(client.translated->at(0).at(0).toString(), "Hallo");
    EXPECT_EQ(log.count("[ai-audio] TTS output device: Fake speaker (0)"), 1);
    // Logged once although two frames were played, since it marks the first sound of the
    // translation.
    ASSERT_EQ(log.count("[ai-latency] first_tts_audio"), 1);
    EXPECT_NE(log.starting_with("[ai-latency] translation_ready")[0].find("end→translation="), std::string::npos);
    EXPECT_TRUE(client.session->is_connected());

    client.session->stop();
    EXPECT_FALSE(client.session->is_running());
    // Both scripts must have read to the end before their last message is examined, because the
    // close message may still be on its way when stop() returns.
    ASSERT_TRUE(speaker.wait_ended() && listener.wait_ended());
    EXPECT_TRUE(farewell_last(speaker.snapshot()));
    EXPECT_TRUE(farewell_last(listener.snapshot()));
    EXPECT_EQ(listener.snapshot().size(), 1u);  // the listener connection carries nothing else
    // The signal is awaited rather than read at once, since the spy may receive it after stop()
    // has returned.
    ASSERT_TRUE(until([&] { return client.disconnected->count() == 1; }));
    EXPECT_TRUE(client.saw_status("AI audio: остановлен"));
    EXPECT_TRUE(client.device->input->stopped);
    EXPECT_TRUE(output->closed);
}

TEST(CallRealtimeAudioSession, RunEndingFailuresAreReportedOnceWithDisconnected) {
    struct Case {
        const char* name;
        std::function<void(ScriptedWebSocketConnection&)> speaker;
        std::function<void(ScriptedWebSocketConnection&)> listener;
        std::string error;
        // Tells whether both ready messages were accepted before the failure. If they were not,
        // connected never applied, so no disconnected signal may follow.
        bool was_connected;
    };
    // Builds a script that answers with a ready message and then goes on with the given step. The
    // id and the step are captured by value because the returned script outlives this call.
    const auto ready_then = [](const std::string& id, std::function<void(ScriptedWebSocketConnection&)> then) {
        return [id, then](ScriptedWebSocketConnection& c) {
            c.send_text(ready(id, "ru").dump());
            then(c);
        };
    };
    const auto drain = [](ScriptedWebSocketConnection& c) { while (c.receive()) {} };
    // The first three failures happen before both sides are ready and the last three after. They
    // come from either socket, and each one ends the whole run, not just the socket it arrived on.
    const std::vector<Case> cases = {
        {"refusal before ready",
         [](ScriptedWebSocketConnection& c) {
             c.send_text(R"({"type":"error","error":"call_not_active","message":"Call is paused."})");
             c.close(4009, "Call is not active.");
         },
         drain, "Call is paused. [call_not_active]", false},
        {"another participant's ready", ready_then(SPEAKER, drain),
         [](ScriptedWebSocketConnection& c) {
             c.send_text(ready(SPEAKER, "de").dump());
             while (c.receive()) {}
         },
         "listener WebSocket returned another participant_id.", false},
        {"not JSON before ready", [](ScriptedWebSocketConnection& c) { c.send_text("hello"); while (c.receive()) {} },
         drain, "Backend WebSocket returned invalid JSON.", false},
        {"the server closes", ready_then(SPEAKER, drain),
         ready_then(LISTENER, [](ScriptedWebSocketConnection& c) { c.close(1000, "bye"); }),
         "listener WebSocket connection closed by the server (code 1000: bye)", true},
        {"width 4 ends the run", ready_then(SPEAKER, drain),
         ready_then(LISTENER,
                    [](ScriptedWebSocketConnection& c) {
                        c.send_text(R"({"type":"translation.audio.stream.start","sample_rate":16000,"sample_width_bytes":4})");
                        while (c.receive()) {}
                    }),
         "Desktop playback currently supports 16-bit PCM only.", true},
        {"a JSON array on the speaker", ready_then(SPEAKER, [](ScriptedWebSocketConnection& c) {
             c.send_text("[1]");
             while (c.receive()) {}
         }),
         ready_then(LISTENER, drain), "Backend WebSocket JSON must be an object.", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedWebSocketPeer peer([&](ScriptedWebSocketConnection& connection) {
            (is_speaker(connection) ? c.speaker : c.listener)(connection);
        });
        Client client(peer.base_url());
        client.session->start();
        // No stop() is called here: the failure itself has to bring the run to an end.
        ASSERT_TRUE(until([&] { return !client.session->is_running(); }));
        // The run can be over before its signals have reached the spies, so they get a wait of
        // their own.
        ASSERT_TRUE(until([&] {
            return client.errors->count() >= 1 && client.disconnected->count() == (c.was_connected ? 1 : 0);
        }));
        // Handles events that are still pending, so that a second report of the same failure would
        // be counted before the exact check.
        QCoreApplication::processEvents();
        ASSERT_EQ(client.errors->count(), 1);
        EXPECT_EQ(client.errors->at(0).at(0).toString().toStdString(), "AI WebSocket завершился с ошибкой: " + c.error);
        EXPECT_EQ(client.session->last_error(), "AI WebSocket завершился с ошибкой: " + c.error);
        EXPECT_EQ(client.status_texts().back(), "AI audio: ошибка");
        EXPECT_EQ(client.disconnected->count(), c.was_connected ? 1 : 0);
        client.session.reset();
    }
}

TEST(CallRealtimeAudioSession, TheReadyFlagsKeepTheMicrophoneShutAndSpeechSilent) {
    Side listener;
    ScriptedWebSocketPeer peer([&](ScriptedWebSocketConnection& c) {
        if (is_speaker(c)) {
            // The flag on the speaker's ready message governs the microphone, and the one on the
            // listener's governs the playing of speech.
            c.send_text(ready(SPEAKER, "ru", {{"audio_input_enabled", false}}).dump());
        } else {
            c.send_text(ready(LISTENER, "de", {{"websocket_tts_enabled", false}}).dump());
            // A complete stream is sent in spite of the flag, so the client has to take in the
            // messages and the sound without playing them.
            c.send_text(R"({"type":"translation.audio.stream.start","sample_rate":16000})");
            c.send_text(R"({"type":"translation.audio.chunk"})");
            c.send_binary(std::string(640, '\x02'));
            c.send_text(R"({"type":"translation.audio.stream.end"})");
        }
        (is_speaker(c) ? listener : listener).drain(c);
    });
    Client client(peer.base_url());
    client.session->start();
    ASSERT_TRUE(client.connected->wait(20000));
    ASSERT_TRUE(until([&] { return client.saw_status("AI audio: слушаю следующую реплику"); }));
    // Counts openings rather than written bytes, so even a stream that was opened and left unused
    // would fail the test.
    EXPECT_EQ(client.device->inputs_opened, 0);
    EXPECT_EQ(client.device->outputs_opened, 0);
    EXPECT_EQ(client.tts_started->count(), 0);
    client.session->stop();
}

// A phone call whose translation service is lost for a while: the status line says the parties
// hear each other directly, and says so again when the translation is back.
TEST(CallRealtimeAudioSession, TheStatusLineFollowsTheTranslationStateOfAPhoneCall) {
    Side listener;
    ScriptedWebSocketPeer peer([&](ScriptedWebSocketConnection& c) {
        if (is_speaker(c)) {
            c.send_text(ready(SPEAKER, "ru").dump());
        } else {
            c.send_text(ready(LISTENER, "de").dump());
            c.send_text(R"({"type":"translation.state","state":"direct"})");
            c.send_text(R"({"type":"translation.state","state":"translated"})");
        }
        listener.drain(c);
    });
    Client client(peer.base_url());
    client.session->start();
    ASSERT_TRUE(client.connected->wait(20000));
    const std::string direct = "AI audio: перевод недоступен, прямой звук";
    const std::string back = "AI audio: перевод восстановлен";
    // Messages on one socket arrive in order, so once the later text has been seen the earlier one
    // must be in the list already.
    ASSERT_TRUE(until([&] { return client.saw_status(back); }));
    const auto all = client.status_texts();
    const auto at_direct = std::find(all.begin(), all.end(), direct);
    ASSERT_NE(at_direct, all.end());
    // Compares positions in the list of statuses: the text about direct sound has to come before
    // the one about the return.
    EXPECT_LT(at_direct, std::find(all.begin(), all.end(), back));
    client.session->stop();
}

TEST(CallRealtimeAudioSession, PhoneModeSendsRawBlocksAndAStalledSocketBacksUpTheQueueOnly) {
    Side speaker;
    ScriptedWebSocketPeer peer(
        [&](ScriptedWebSocketConnection& c) {
            if (is_speaker(c)) {
                // The flag server_managed_phone_audio in the ready messages switches the client to
                // phone mode, where blocks leave as they are, without turn messages or a search
                // for speech.
                c.send_text(ready(SPEAKER, "ru", {{"server_managed_phone_audio", true}, {"audio_input_enabled", true},
                                                  {"websocket_tts_enabled", false}})
                                .dump());
                // Reads three frames, then stops reading until the test says.
                for (int i = 0; i < 3; ++i) {
                    if (auto m = c.receive()) speaker.record(*m);
                }
                // While the script waits here nobody reads the socket. The buffers on the way fill
                // up, the client's sender blocks, and new frames collect in its queue.
                speaker.wait_released();
                speaker.drain(c);
                return;
            }
            c.send_text(ready(LISTENER, "de", {{"server_managed_phone_audio", true}, {"audio_input_enabled", false},
                                               {"websocket_tts_enabled", true}})
                            .dump());
            while (c.receive()) {}
        },
        4096);
    Client client(peer.base_url());
    client.session->start();
    ASSERT_TRUE(client.connected->wait(20000));
    ASSERT_TRUE(until([&] { return client.saw_status("AI audio: SIP/RTP управляется Backend (ru ↔ de)"); }));

    // Grows with each push, so the tags show the order of capture. The test pushes little more
    // than 2100 blocks at most, so the 16-bit value does not wrap.
    std::uint16_t tag = 0;
    const auto push_tagged = [&](std::size_t frames) { push(*client.device, pcm_block(9000, frames, tag++)); };
    for (int i = 0; i < 3; ++i) push_tagged(320);
    // Three frames match the three reads of the script, which then stops reading.
    ASSERT_TRUE(speaker.wait([](const auto& r) { return r.size() == 3; }));
    for (const auto& m : speaker.snapshot()) {
        EXPECT_TRUE(m.binary);
        EXPECT_EQ(m.data.size(), 640u);  // raw blocks, no turn messages
    }
    // The blocks are loud, yet no speech start is signalled, because phone mode does not look for
    // turns.
    EXPECT_EQ(client.started->count(), 0);

    // The peer no longer reads: once the kernel's buffers are full, frames stay in the queue.
    bool stalled = false;
    // Each block is 32000 bytes, one second of sound. The loop pushes until the queue fails to
    // empty within 1.5 seconds, which shows that the sender is stuck. How many blocks that takes
    // depends on the system's buffers, so the number is not fixed.
    for (int i = 0; i < 2000 && !stalled; ++i) {
        push_tagged(16000);
        stalled = !eventually([&] { return client.session->phone_counters().queue_length == 0; },
                              std::chrono::milliseconds(1500));
    }
    ASSERT_TRUE(stalled) << "the sender never waited for the socket";
    // With the sender stuck, these blocks first fill the queue to its limit and the rest are
    // dropped.
    for (int i = 0; i < 100; ++i) push_tagged(16000);
    auto counters = client.session->phone_counters();
    EXPECT_EQ(counters.queue_length, CallRealtimeAudioSession::PHONE_QUEUE_LIMIT);
    EXPECT_GE(counters.dropped, 20u);
    // Each captured block is either queued or dropped, with the gate open so far. A full queue
    // turns the new block away and does not push out an old one, which is why the sent count can
    // later equal the queued count.
    EXPECT_EQ(counters.microphone_blocks, counters.queued + counters.dropped);

    speaker.release();
    // The total includes the three frames read before the stall, since the record and the counter
    // both run from the start of the call.
    ASSERT_TRUE(speaker.wait([&](const auto& r) { return r.size() == client.session->phone_counters().queued; },
                             std::chrono::seconds(60)));
    counters = client.session->phone_counters();
    EXPECT_EQ(counters.sent, counters.queued);
    // Every frame that was queued arrived, in the order captured.
    int previous = -1;
    for (const auto& m : speaker.snapshot()) {
        // Puts the tag together from its two bytes: 2C 01 gives 300. The casts to unsigned char
        // are needed because a plain char may be signed, and a byte above 127 would then turn the
        // result negative.
        const int t = static_cast<unsigned char>(m.data[2]) | (static_cast<unsigned char>(m.data[3]) << 8);
        // Strictly rising, but not by one each time: dropped blocks leave gaps in the tags.
        EXPECT_GT(t, previous);
        previous = t;
    }

    // A shut microphone gate: blocks are counted and nothing leaves.
    client.session->set_microphone_gate(false);
    // The counters are compared as differences because the call already has a long count behind
    // it. They are read right after the pushes without waiting, so a block has to be counted
    // before its push returns.
    const auto before = client.session->phone_counters();
    for (int i = 0; i < 5; ++i) push_tagged(320);
    const auto after = client.session->phone_counters();
    EXPECT_EQ(after.gated, before.gated + 5);
    EXPECT_EQ(after.queued, before.queued);
    // Opening the gate again lets the very next block into the queue, so nothing has to be
    // restarted.
    client.session->set_microphone_gate(true);
    push_tagged(320);
    EXPECT_EQ(client.session->phone_counters().queued, before.queued + 1);
    client.session->stop();
}

TEST(CallRealtimeAudioSession, AShutGateEndsTheOpenTurnAndSendsNothingMore) {
    Side speaker;
    ScriptedWebSocketPeer peer([&](ScriptedWebSocketConnection& c) {
        c.send_text(ready(is_speaker(c) ? SPEAKER : LISTENER, "ru").dump());
        if (is_speaker(c)) {
            speaker.drain(c);
        } else {
            while (c.receive()) {}
        }
    });
    Client client(peer.base_url());
    client.session->start();
    ASSERT_TRUE(client.connected->wait(20000));
    // The microphone may open a little after the connected signal, and a push before that would go
    // through a null pointer.
    ASSERT_TRUE(until([&] { return client.device->input != nullptr; }));
    // The first loud block starts the turn with no quiet blocks before it, so there is no pre-roll
    // frame.
    push(*client.device, pcm_block(4000));
    push(*client.device, pcm_block(4000));
    // Shutting the gate has to end the turn by itself. No silence follows here that could do it.
    client.session->set_microphone_gate(false);
    // Loud on purpose: with the gate open these blocks would have kept the turn going.
    for (int i = 0; i < 50; ++i) push(*client.device, pcm_block(4000));
    ASSERT_TRUE(speaker.wait([](const auto& r) { return has_text(r, "audio.turn.stop"); }));
    const auto sent = speaker.snapshot();
    ASSERT_EQ(sent.size(), 4u);  // start, two blocks, stop: nothing of what the shut microphone heard
    client.session->stop();
}

TEST(CallRealtimeAudioSession, StopWhileConnectingEndsTheRun) {
    // Reads without ever sending ready, so the client stays in its connecting phase.
    ScriptedWebSocketPeer peer([&](ScriptedWebSocketConnection& c) { while (c.receive()) {} });  // never ready
    Client client(peer.base_url());
    client.session->start();
    // Waits until the peer has seen the connection, so that stop() interrupts a handshake that is
    // really under way.
    ASSERT_TRUE(eventually([&] { return peer.connections() == 1; }, std::chrono::seconds(20)));
    client.session->stop();
    EXPECT_FALSE(client.session->is_running());
    // Delivers what may still be queued, since a count of zero proves little before that.
    QCoreApplication::processEvents();
    EXPECT_EQ(client.errors->count(), 0);  // a requested stop is no failure
    EXPECT_EQ(client.disconnected->count(), 0);
    EXPECT_EQ(client.device->inputs_opened, 0);
    // And it may start again.
    client.session->start();
    ASSERT_TRUE(eventually([&] { return peer.connections() == 2; }, std::chrono::seconds(20)));
    client.session->stop();
}

TEST(CallRealtimeAudioSession, PlaybackFollowsTheDefaultOutputDeviceAndNamesItsFailures) {
    Side listener;
    ScriptedWebSocketPeer peer([&](ScriptedWebSocketConnection& c) {
        // The microphone is switched off for both sides, leaving playback alone under test.
        c.send_text(ready(is_speaker(c) ? SPEAKER : LISTENER, "ru", {{"audio_input_enabled", false}}).dump());
        if (is_speaker(c)) {
            while (c.receive()) {}
            return;
        }
        c.send_text(R"({"type":"translation.audio.stream.start","sample_rate":16000,"channels":1,"sample_width_bytes":2})");
        for (int i = 0; i < 2; ++i) {
            listener.wait_released();
            {
                std::lock_guard lock(listener.mutex);
                // Clears the latch after each wait. Otherwise the first release would let both
                // frames through, and the device could not be changed between them.
                listener.released = false;
            }
            c.send_text(R"({"type":"translation.audio.chunk"})");
            // 640 bytes are 320 samples, or 20 ms at 16000 Hz.
            c.send_binary(std::string(640, static_cast<char>('a' + i)));
        }
        while (c.receive()) {}
    });
    Client client(peer.base_url());
    // The second device has to be known before it is chosen, because the session asks for the
    // description of the default device.
    client.device->output_devices[3] = {3, "USB headset", 2};
    client.session->start();
    ASSERT_TRUE(client.connected->wait(20000));
    // The stream's start alone opens the output. No chunk has been sent yet, as the script is
    // still waiting for its release.
    ASSERT_TRUE(until([&] { return client.tts_started->count() == 1; }));
    // Keeps hold of the first output, so its bytes and its closing can be checked after another
    // one has been opened.
    auto first = client.device->output;
    listener.release();
    // The first frame must have been written before the default changes, or it could land on
    // either device.
    ASSERT_TRUE(first->wait_for_bytes(640, std::chrono::seconds(20)));
    client.device->set_default_output(3);  // the user picks another speaker between two frames
    listener.release();
    // The change is noticed when the second frame is due, without a new stream start. The old
    // output is closed and one on device 3 takes the frame.
    ASSERT_TRUE(eventually([&] { return client.device->outputs_opened == 2; }, std::chrono::seconds(20)));
    ASSERT_TRUE(client.device->outputs[1]->wait_for_bytes(640, std::chrono::seconds(20)));
    EXPECT_EQ(client.device->last_output_format.device, 3);
    // The new output keeps the rate given at the start of the stream.
    EXPECT_EQ(client.device->last_output_format.sample_rate, 16000);
    EXPECT_TRUE(first->closed);
    client.session->stop();

    // What each missing or unusable default device ends the run with.
    struct Case {
        std::function<void(FakeAudioDevice&)> set_up;
        const char* error;
    };
    // The rows follow the steps of opening an output: is there a default, is it a valid number,
    // can it be described, does it have output channels, and does it open. Each step has its own
    // text, with the device's reason added where there is one.
    const std::vector<Case> cases = {
        {[](FakeAudioDevice& d) { d.default_output.reset(); }, "Системное устройство вывода звука не выбрано."},
        {[](FakeAudioDevice& d) { d.default_output = -1; }, "Системное устройство вывода звука недоступно."},
        {[](FakeAudioDevice& d) { d.describe_failure = "gone"; },
         "Не удалось получить информацию о системном устройстве вывода: gone"},
        {[](FakeAudioDevice& d) { d.output_devices[0].max_output_channels = 0; },
         "Выбранное системное аудиоустройство не поддерживает вывод звука."},
        {[](FakeAudioDevice& d) { d.output_failure = "busy"; },
         "Не удалось открыть текущее системное устройство вывода для AI-перевода: busy"},
    };
    for (const auto& c : cases) {
        ScriptedWebSocketPeer failing([&](ScriptedWebSocketConnection& conn) {
            conn.send_text(ready(is_speaker(conn) ? SPEAKER : LISTENER, "ru", {{"audio_input_enabled", false}}).dump());
            // The start message is enough to make each case fail, since the output is opened there
            // and not at the first chunk.
            if (!is_speaker(conn)) conn.send_text(R"({"type":"translation.audio.stream.start"})");
            while (conn.receive()) {}
        });
        Client broken(failing.base_url());
        // The fault is put in place before start(), so the first attempt to open the output
        // already meets it.
        c.set_up(*broken.device);
        broken.session->start();
        ASSERT_TRUE(until([&] { return broken.errors->count() == 1 && !broken.session->is_running(); }));
        EXPECT_EQ(broken.errors->at(0).at(0).toString().toStdString(), std::string("AI WebSocket завершился с ошибкой: ") + c.error);
    }
}
