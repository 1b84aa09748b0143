// Realtime turns over the audio WebSocket of a real server on loopback, against the fake OpenAI
// service: the speaker's PCM streamed to the realtime transcriber, its windows confirmed, translated
// and delivered to the listeners with their speech streams while the turn goes on, the fallbacks to
// snapshot transcription, and the listeners' speech sessions across a replaced connection.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "backend/api/access_guards.hpp"
#include "backend/api/audio_websocket_routes.hpp"
#include "backend/http/http_app.hpp"
#include "domain/auth/auth_account.hpp"
#include "domain/call/call_manager.hpp"
#include "domain/call/call_service.hpp"
#include "infrastructure/auth/sqlite_auth_account_repository.hpp"
#include "tests/backend/http/server_fixture.hpp"
#include "tests/support/audio_calls.hpp"
#include "tests/support/fake_openai_server.hpp"
#include "tests/support/fake_openai_speech.hpp"
#include "tests/support/http_test_client.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/scoped_working_directory.hpp"
#include "tests/support/security_services.hpp"
#include "tests/support/temp_dir.hpp"

using namespace quorvel;
using namespace quorvel::backend;
using namespace quorvel::testing;

namespace {

using namespace std::chrono_literals;
using Client = std::unique_ptr<WebSocketTestClient>;
using domain::AuthAccountRole;

// 2.4 s of 16 kHz PCM is one window: 60 frames of 40 ms.
constexpr std::size_t FRAME_BYTES = 1280;
// 1280 bytes are 640 two-byte samples, or 40 ms at 16 kHz, so a window holds 60 * 1280 = 76,800
// bytes.
constexpr std::size_t FRAMES_PER_WINDOW = 60;

// The bytes follow a fixed pattern, 0, 7, 14 and so on, wrapping at 256, so that byte 37 is 259 -
// 256 = 3. Equal sizes give equal audio, which keeps the runs repeatable.
std::string pcm(std::size_t bytes) {
    std::string out(bytes, '\0');
    for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<char>((i * 7) & 0xff);
    return out;
}

// The text messages up to and including the first of `type`; binary frames are left out.
std::vector<Json> until(const Client& client, const std::string& type) {
    // Everything read here is taken off the socket, so a later wait cannot find a message that
    // this one passed over. If a read yields nothing, the failure is recorded and the messages
    // seen so far are returned, which ends the loop.
    std::vector<Json> seen;
    for (;;) {
        auto message = client->read();
        if (!message) {
            ADD_FAILURE() << "no " << type;
            return seen;
        }
        if (message->binary) continue;
        seen.push_back(Json::parse(message->data));
        if (seen.back().value("type", "") == type) return seen;
    }
}

// Drops the messages that came before the wanted one. Calls on one client must therefore ask for
// types in the order in which they arrive; use until() when the earlier messages matter. An empty
// object comes back if nothing at all was read.
Json next_of(const Client& client, const std::string& type) {
    auto seen = until(client, type);
    return seen.empty() ? Json::object() : seen.back();
}

// Keeps the order of arrival, so back() on the result is the latest message of that type.
std::vector<Json> of_type(const std::vector<Json>& messages, const std::string& type) {
    std::vector<Json> out;
    for (const auto& m : messages) {
        if (m.value("type", "") == type) out.push_back(m);
    }
    return out;
}

// Scripts a window whose partial texts join up to its final transcript. The cut is made at half
// the byte count: "window 1" has 8 bytes and becomes "wind" and "ow 1".
FakeTranscriptionWindow says(const std::string& text) {
    FakeTranscriptionWindow window;
    window.deltas = {text.substr(0, text.size() / 2), text.substr(text.size() / 2)};
    window.transcript = text;
    return window;
}

// Holds one company with one account, whose token opens the connections of speaker and listener
// alike. A test sets its transcription script and translations first, then calls start(), call()
// and connect() in that order, and drives turns with begin(), frames() and finish().
class RealtimeTurns : public ::testing::Test {
protected:
    RealtimeTurns() : cwd(dir.path()) {
        // The address of the fake service has to be in the environment before start() builds the
        // settings and the processors from them.
        env.set("OPENAI_BASE_URL", fake.base_url());
        accounts = std::make_shared<infrastructure::SQLiteAuthAccountRepository>(dir / "accounts.sqlite3");
        tokens = test_token_service(SystemWallClock::instance());
        const auto admin =
            domain::AuthAccount::create("admin@acme.test", "Admin", "argon2-hash",
                                        AuthAccountRole::COMPANY_ADMINISTRATOR, Uuid::random_v4(), company_id);
        accounts->add(admin);
        // The token names the account stored just above and the same company that call() gives its
        // sessions, so the account lookup and the company check can both succeed.
        token = tokens->create_access_token(admin.account_id().to_string(), admin.email(), "company_administrator",
                                            company_id.to_string(), false);
        // Each translation request is answered with the next text of `translations`.
        fake.on("POST", "/responses", [this](const FakeHttpRequest&) {
            // The atomic counter gives each request an index of its own, even if requests come in
            // on different threads. With two texts listed, the third request has index 2 and is
            // answered "Satz 2". The index follows the order of requests, not their content, so a
            // test that lists texts depends on the order in which its pieces are translated.
            const std::size_t n = translated++;
            return FakeHttpReply::text_response(n < translations.size() ? translations[n]
                                                                        : "Satz " + std::to_string(n));
        });
    }

    // Must run before connect(), which needs the server's port. Without a key the processor
    // registry is built without settings. The flush timeout limits how long a turn's end waits for
    // outstanding windows; the long default keeps a slow machine from causing a fallback that a
    // test does not expect.
    void start(bool with_key = true, std::chrono::milliseconds flush_timeout = 20s) {
        auto guards = AccessGuards::from(create_current_account_dependency(accounts, tokens));
        auto app = std::make_shared<HttpApp>();
        auto processors = with_key ? std::make_shared<AudioTurnProcessorRegistry>(engine::AppSettings(fake.api_key()))
                                   : std::make_shared<AudioTurnProcessorRegistry>();
        app->include_router(create_audio_websocket_router(
            connections, manager, guards.get_current_account, guards.require_company_account, nullptr,
            AudioWebSocketRouterOptions{.processor_registry = processors, .realtime_flush_timeout = flush_timeout}));
        server = std::make_unique<RunningServer>(app);
    }

    domain::CallSessionPtr call(AudioCallSpec spec = {}) {
        // Company and mode are overwritten whatever the given spec holds, because the token
        // belongs to this company and the tests here are about realtime calls. The manager is
        // shared with the router, so a call can be registered after the server has started.
        spec.company_id = company_id;
        spec.translation_mode = "realtime";
        auto session = audio_call(spec);
        manager->register_call(session, std::make_shared<domain::CallService>(session));
        return session;
    }

    // The participant's connection; what came before and with its "connection.ready" lands in `opening`.
    Client connect(const domain::CallSessionPtr& call, std::size_t index, std::vector<Json>* opening = nullptr) {
        const auto target = "/ws/calls/" + call->call_id_as_string() + "/participants/" +
                            participant_at(call, index)->participant_id_as_string() + "/audio";
        auto client = std::make_unique<WebSocketTestClient>(server->port(), target,
                                                            HeaderList{{"Authorization", "Bearer " + token}});
        // Waiting for the ready message means that the connection is set up before the test sends
        // anything on it. Messages read during the wait are gone from the socket, so a test that
        // wants to check them has to pass `opening`.
        auto seen = until(client, "connection.ready");
        if (opening) *opening = std::move(seen);
        return client;
    }

    // Returns only when the server has confirmed the turn, so frames sent next belong to it.
    // Messages still unread on the speaker's socket are dropped on the way.
    static void begin(const Client& speaker, const std::string& format = "pcm_s16le") {
        speaker->send_text(R"({"type": "audio.turn.start", "format": ")" + format + R"("})");
        next_of(speaker, "audio.turn.started");
    }

    // Sends without waiting for any answer. When this returns, the server may not have handled the
    // frames yet, so tests wait for a message that proves it.
    static void frames(const Client& speaker, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) speaker->send_binary(pcm(FRAME_BYTES));
    }

    // Ends the turn; the speaker's messages up to its outcome.
    static std::vector<Json> finish(const Client& speaker, const std::string& outcome = "audio.turn.completed") {
        // The result starts at the first unread message, so it also holds those that arrived while
        // the turn was still running.
        speaker->send_text("stop");
        return until(speaker, outcome);
    }

    // Counts the sessions the fake service has seen so far, which lets a test show that none was
    // opened or that no more were added.
    std::size_t transcription_sockets() const { return fake.realtime_session_count(); }

    // Declared before `cwd`, since the constructor passes its path on and members are initialised
    // in the order of declaration.
    TempDir dir;
    ScopedWorkingDirectory cwd;
    FakeOpenAIServer fake;
    ScopedEnv env;
    Uuid company_id = Uuid::random_v4();
    std::shared_ptr<infrastructure::SQLiteAuthAccountRepository> accounts;
    std::shared_ptr<TokenService> tokens;
    std::string token;
    // Read by the handler of the fake service while the server runs, so a test fills it before
    // start().
    std::vector<std::string> translations;
    std::atomic<std::size_t> translated{0};
    std::shared_ptr<domain::CallManager> manager = std::make_shared<domain::CallManager>();
    std::shared_ptr<AudioConnectionRegistry> connections = std::make_shared<AudioConnectionRegistry>();
    // Declared last and so destroyed first: the server goes away while the fake service, the
    // registries and the temporary directory still exist.
    std::unique_ptr<RunningServer> server;
};

TEST_F(RealtimeTurns, WindowsAreConfirmedTranslatedAndSpokenWhileTheSpeakerTalks) {
    FakeTranscriptionOptions script;
    // Windows are numbered from 1. The second text begins with the last two words of the first,
    // the way overlapping audio would be heard twice.
    script.script = [](std::size_t window, const std::string&) {
        return says(window == 1 ? "we will meet at the station tomorrow" : "station tomorrow at nine");
    };
    fake.set_transcription_options(script);
    translations = {"Wir treffen uns morgen am Bahnhof", "Wir treffen uns morgen am Bahnhof um neun"};
    start();
    const auto c = call();
    std::vector<Json> opening;
    const auto speaker = connect(c, 0, &opening);
    const Json ready = opening.back();
    EXPECT_EQ(ready["realtime_transcription_connected"], true);
    EXPECT_EQ(ready["incremental_translation_enabled"], true);
    EXPECT_EQ(ready["partial_translation_configured"], true);
    EXPECT_EQ(ready["streaming_tts_configured"], true);
    EXPECT_EQ(opening.size(), 1u) << "nothing comes before connection.ready";
    const auto listener = connect(c, 1);
    const std::string speaker_id = participant_at(c, 0)->participant_id_as_string();

    begin(speaker);
    // The extra frame takes the audio past the end of the first window and is already part of the
    // second.
    frames(speaker, FRAMES_PER_WINDOW + 1);
    // Seven words go to translation as soon as their window is in, before the turn ends.
    const Json first = next_of(speaker, "audio.transcription.committed");
    EXPECT_EQ(first, (Json{{"type", "audio.transcription.committed"},
                           {"speaker_id", speaker_id},
                           {"speaker_role", "operator"},
                           {"source_language_code", "ru"},
                           {"committed_text", "we will meet at the station tomorrow"},
                           {"delta_text", "we will meet at the station tomorrow"},
                           {"segment_number", 1},
                           {"revision", 1},
                           {"turn_number", 1}}));
    // The first piece has nothing before it, so its delta equals the whole text in both languages.
    const Json piece = next_of(listener, "translation.committed");
    EXPECT_EQ(piece, (Json{{"type", "translation.committed"},
                           {"speaker_id", speaker_id},
                           {"source_language_code", "ru"},
                           {"source_text", "we will meet at the station tomorrow"},
                           {"source_delta_text", "we will meet at the station tomorrow"},
                           {"target_language_code", "de"},
                           {"translated_text", "Wir treffen uns morgen am Bahnhof"},
                           {"delta_text", "Wir treffen uns morgen am Bahnhof"},
                           {"segment_number", 1},
                           {"revision", 1},
                           {"turn_number", 1}}));
    // The piece's speech follows its text on the listener's socket.
    const Json stream = next_of(listener, "translation.audio.stream.start");
    EXPECT_EQ(stream["stream_scope"], "committed_segment");
    EXPECT_EQ(stream["segment_number"], 1);
    EXPECT_EQ(stream["stream_id"].get<std::string>().size(), 32u);
    // Each chunk is a text message followed by a binary one with the announced number of bytes.
    // The sequence starts at 1 and has no gaps, so after three chunks the end message must report
    // 3.
    long long sequence = 0;
    for (;;) {
        const auto message = listener->read();
        ASSERT_TRUE(message && !message->binary);
        const Json json = Json::parse(message->data);
        if (json["type"] == "translation.audio.stream.end") {
            EXPECT_EQ(json["chunks_count"], sequence);
            EXPECT_EQ(json["stream_id"], stream["stream_id"]);
            break;
        }
        ASSERT_EQ(json["type"], "translation.audio.chunk");
        EXPECT_EQ(json["sequence"], ++sequence);
        // Reading the audio here keeps the pairs in step: the next read at the top of the loop
        // must be a text message again.
        const auto audio = listener->read();
        ASSERT_TRUE(audio && audio->binary) << "a chunk message without its audio";
        EXPECT_EQ(audio->data.size(), json["audio_bytes"].get<std::size_t>());
    }

    // The second window repeats two words of the first: only "at nine" is new, and it is flushed at
    // the turn's end although two words alone would wait.
    frames(speaker, FRAMES_PER_WINDOW - 1);
    const auto rest = finish(speaker);
    const auto committed = of_type(rest, "audio.transcription.committed");
    ASSERT_EQ(committed.size(), 1u);
    EXPECT_EQ(committed[0]["delta_text"], "at nine");
    // committed_text grows over the turn, while delta_text holds only what the latest segment
    // added: seven words, then two more.
    EXPECT_EQ(committed[0]["committed_text"], "we will meet at the station tomorrow at nine");
    EXPECT_EQ(committed[0]["segment_number"], 2);
    const auto deltas = of_type(rest, "audio.transcription.delta");
    ASSERT_FALSE(deltas.empty());
    EXPECT_EQ(deltas.back()["sequence_number"], 2);
    EXPECT_EQ(deltas.back()["turn_number"], 1);
    // While processing, the name still allows for a fallback; the completed message names the
    // pipeline that was used.
    EXPECT_EQ(of_type(rest, "audio.turn.processing").at(0)["translation_pipeline"], "realtime_streaming_with_fallback");
    const Json completed = rest.back();
    EXPECT_EQ(completed["translation_pipeline"], "realtime_streaming_stt_v3");
    // No deliveries are listed here, although the listener received both pieces as messages of
    // their own during the turn.
    EXPECT_EQ(completed["deliveries"], Json::array());
    EXPECT_EQ(completed["streaming_tts"], true);
    EXPECT_EQ(completed["result"]["mode"], "realtime");
    EXPECT_EQ(completed["result"]["recognized_text"], "we will meet at the station tomorrow at nine");
    EXPECT_EQ(completed["result"]["chunks_count"], 2 * FRAMES_PER_WINDOW);

    // The listener was given only the new words of the second piece, and hears only them.
    const Json second = next_of(listener, "translation.committed");
    // The second translation repeats the first and adds two words, so only those two count as new.
    EXPECT_EQ(second["delta_text"], "um neun");
    EXPECT_EQ(second["translated_text"], "Wir treffen uns morgen am Bahnhof um neun");
    EXPECT_EQ(next_of(listener, "translation.audio.stream.start")["segment_number"], 2);
    next_of(listener, "translation.audio.stream.end");
    // Spoken through realtime sessions, the default speech model's way: one session per piece.
    std::vector<std::string> spoken;
    // The listener has seen the end of both streams by now, so the texts of both sessions have
    // been received and can be compared in order.
    for (std::size_t i = 0; i < fake.realtime_speech().handshakes(); ++i) {
        for (const auto& text : fake.realtime_speech().session(i).texts) spoken.push_back(text);
    }
    EXPECT_EQ(spoken, (std::vector<std::string>{"Wir treffen uns morgen am Bahnhof", "um neun"}));
}

TEST_F(RealtimeTurns, ACompressedTurnIsTranscribedFromItsFileInsteadOfStreamed) {
    start();
    const auto c = call();
    const auto speaker = connect(c, 0);
    const auto listener = connect(c, 1);
    // The format is known only at the start of a turn, after the connection has already opened its
    // transcriber socket.
    begin(speaker, "webm");
    frames(speaker, 14);  // past the size a snapshot needs
    const auto messages = finish(speaker);
    const Json completed = messages.back();
    EXPECT_EQ(completed["translation_pipeline"], "realtime_snapshot_fallback");
    EXPECT_EQ(completed["result"]["recognized_text"], FakeOpenAIServer::DEFAULT_TRANSCRIPTION);
    EXPECT_EQ(next_of(listener, "translation.committed")["target_language_code"], "de");
    // Not one byte of the compressed audio went to the realtime transcriber.
    ASSERT_GE(transcription_sockets(), 1u);
    for (std::size_t i = 0; i < transcription_sockets(); ++i) {
        EXPECT_EQ(fake.realtime_session(i).count("input_audio_buffer.append"), 0u);
    }
}

TEST_F(RealtimeTurns, WithoutAKeyATurnCompletesWithNothingRecognised) {
    // With no key there is nothing to connect to, so the ready message stands alone and reports
    // the features as off instead of announcing a fallback.
    start(false);
    const auto c = call();
    std::vector<Json> opening;
    const auto speaker = connect(c, 0, &opening);
    EXPECT_EQ(opening.size(), 1u);
    for (const char* key : {"realtime_transcription_connected", "partial_translation_configured",
                            "partial_transcription_configured", "streaming_tts_configured"}) {
        EXPECT_EQ(opening.back()[key], false) << key;
    }
    begin(speaker);
    // Other tests get a transcript from the same 14 frames, so the empty text here comes from the
    // missing key and not from too little audio.
    frames(speaker, 14);
    const auto messages = finish(speaker);
    EXPECT_TRUE(of_type(messages, "realtime.transcription.fallback").empty());
    EXPECT_EQ(messages.back()["result"]["recognized_text"], "");
    EXPECT_EQ(messages.back()["translation_pipeline"], "realtime_snapshot_fallback");
    EXPECT_EQ(messages.back()["streaming_tts"], false);
    EXPECT_EQ(transcription_sockets(), 0u);
}

TEST_F(RealtimeTurns, ARefusedTranscriberIsToldBeforeReadyAndTurnsFallBackToTheFile) {
    FakeTranscriptionOptions refused;
    // The fake service turns the connection down at its handshake, before any audio is sent.
    refused.refuse_status = 403;
    fake.set_transcription_options(refused);
    start();
    const auto c = call();
    std::vector<Json> opening;
    const auto speaker = connect(c, 0, &opening);
    // The notice has to come first, so that the client already knows the reason when the ready
    // message says that no transcriber is connected.
    ASSERT_EQ(opening.size(), 2u);
    EXPECT_EQ(opening[0]["type"], "realtime.transcription.fallback");
    EXPECT_EQ(opening[0]["reason"], "openai_realtime_connect_failed");
    EXPECT_FALSE(opening[0]["message"].get<std::string>().empty());
    EXPECT_EQ(opening[1]["realtime_transcription_connected"], false);
    const auto listener = connect(c, 1);
    // Taken after both participants have connected, so any increase found later would come from
    // the turns themselves.
    const std::size_t sockets = transcription_sockets();
    // Two turns are needed: the second shows that neither the notice nor a new connection attempt
    // comes back with each turn.
    for (int turn = 1; turn <= 2; ++turn) {
        begin(speaker);
        frames(speaker, 14);
        const auto messages = finish(speaker);
        EXPECT_TRUE(of_type(messages, "realtime.transcription.fallback").empty()) << "told once, turn " << turn;
        EXPECT_EQ(messages.back()["translation_pipeline"], "realtime_snapshot_fallback");
        EXPECT_EQ(messages.back()["result"]["recognized_text"], FakeOpenAIServer::DEFAULT_TRANSCRIPTION);
    }
    EXPECT_EQ(transcription_sockets(), sockets) << "never opened again";
}

TEST_F(RealtimeTurns, AnErrorEventIsPassedOnAndTheTurnGoesOn) {
    // The window's token log-probabilities: one of eight at or below -1.5.
    FakeTranscriptionOptions script;
    script.script = [](std::size_t, const std::string&) {
        FakeTranscriptionWindow window = says("window 1");
        Json logprobs = Json::array();
        // Seven values of -0.2 and one of -2.0 add up to -3.4, which over 8 tokens gives the
        // average of -0.425. One low token in 8 is 12.5 percent.
        for (int i = 0; i < 8; ++i) {
            logprobs.push_back(Json{{"token", "t"}, {"logprob", i == 3 ? -2.0 : -0.2}, {"bytes", Json::array()}});
        }
        window.logprobs = logprobs;
        return window;
    };
    fake.set_transcription_options(script);
    // The capture begins before the server starts and is still in place when the window's
    // confidence line is written.
    LogCapture log;
    start();
    const auto c = call();
    const auto speaker = connect(c, 0);
    const auto listener = connect(c, 1);
    begin(speaker);
    // Session 0 belongs to the speaker, who connected first. The error is sent inside a running
    // turn and before any frame, so the streaming that follows shows the socket is still in use.
    fake.realtime_send_text(0,
                            R"({"type":"error","error":{"type":"server_error","code":"busy","message":"Busy now"}})");
    // Code, type and text of the event are handed on as they came. The event carries no sequence
    // number, and the notice says so with null.
    EXPECT_EQ(next_of(speaker, "realtime.transcription.fallback"), (Json{{"type", "realtime.transcription.fallback"},
                                                                         {"reason", "openai_realtime_error"},
                                                                         {"message", "Busy now"},
                                                                         {"code", "busy"},
                                                                         {"error_type", "server_error"},
                                                                         {"sequence_number", nullptr}}));
    frames(speaker, FRAMES_PER_WINDOW + 1);
    const auto messages = finish(speaker);
    EXPECT_EQ(messages.back()["translation_pipeline"], "realtime_streaming_stt_v3");
    EXPECT_EQ(messages.back()["result"]["recognized_text"], "window 1");
    EXPECT_EQ(
        log.starting_with("[realtime-stt-confidence]"),
        (std::vector<std::string>{"[realtime-stt-confidence] seq=1 avg=-0.425 min=-2.000 low_ratio=12.50% tokens=8"}));
}

TEST_F(RealtimeTurns, ATranscriberThatGoesAwayMidTurnLeavesTheTurnToTheFile) {
    start();
    const auto c = call();
    const auto speaker = connect(c, 0);
    const auto listener = connect(c, 1);
    begin(speaker);
    // 10 frames now and 20 after the loss make 30, half a window, so no window is full before the
    // connection goes.
    frames(speaker, 10);
    fake.realtime_drop(0);
    // Without this wait some of the next frames could still reach the transcriber, and the test
    // would no longer be about frames sent after the loss.
    ASSERT_TRUE(fake.wait_until([&] { return fake.realtime_session(0).ended; }));
    frames(speaker, 20);
    const auto messages = finish(speaker);
    EXPECT_EQ(messages.back()["translation_pipeline"], "realtime_snapshot_fallback");
    EXPECT_EQ(messages.back()["result"]["recognized_text"], FakeOpenAIServer::DEFAULT_TRANSCRIPTION);
    // The listener still gets a translation, made from the transcript of the file.
    EXPECT_EQ(next_of(listener, "translation.committed")["source_text"], FakeOpenAIServer::DEFAULT_TRANSCRIPTION);
    // The next turn runs on the file from the start.
    begin(speaker);
    frames(speaker, 14);
    const auto next = finish(speaker);
    EXPECT_TRUE(of_type(next, "realtime.transcription.fallback").empty());
    EXPECT_EQ(next.back()["translation_pipeline"], "realtime_snapshot_fallback");
}

TEST_F(RealtimeTurns, ALostWindowEndsOnlyItsOwnTurnThroughTheFile) {
    // Window 1 never completes; the turn's end gives up waiting after the short limit.
    FakeTranscriptionOptions script;
    script.script = [](std::size_t window, const std::string&) {
        // Numbering goes on across turns, so the next turn's audio is window 2. Its text has seven
        // words, enough to be committed before that turn ends.
        if (window != 1) return says("the next turn speaks for itself now");
        FakeTranscriptionWindow lost;
        lost.outcome = FakeTranscriptionWindow::Outcome::withhold;
        lost.deltas = {"lost"};
        return lost;
    };
    fake.set_transcription_options(script);
    // The withheld window makes the first turn wait for the full limit, so a short one keeps the
    // test quick.
    start(true, 200ms);
    const auto c = call();
    const auto speaker = connect(c, 0);
    const auto listener = connect(c, 1);

    begin(speaker);
    frames(speaker, FRAMES_PER_WINDOW + 1);
    const auto first = finish(speaker);
    const auto notices = of_type(first, "realtime.transcription.fallback");
    // Exactly one notice is expected, and its reason names the failed flush, not a lost
    // connection.
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0]["reason"], "openai_realtime_flush_failed");
    EXPECT_EQ(first.back()["translation_pipeline"], "realtime_snapshot_fallback");
    // The whole file's transcript, its tail included, is the turn's text.
    EXPECT_EQ(first.back()["result"]["recognized_text"], FakeOpenAIServer::DEFAULT_TRANSCRIPTION);

    // The next turn neither waits for the lost window nor speaks it as its own. (Its own window is
    // in before it ends, so that the short limit cannot run out on a slow machine.)
    begin(speaker);
    frames(speaker, FRAMES_PER_WINDOW + 1);
    // Both reads are joined into one list, so the check for fallback notices covers the whole
    // turn, including what came before the commit.
    auto second = until(speaker, "audio.transcription.committed");
    for (auto& m : finish(speaker)) second.push_back(std::move(m));
    EXPECT_TRUE(of_type(second, "realtime.transcription.fallback").empty());
    EXPECT_EQ(second.back()["translation_pipeline"], "realtime_streaming_stt_v3");
    EXPECT_EQ(second.back()["result"]["recognized_text"], "the next turn speaks for itself now");
    EXPECT_EQ(second.back()["result"]["processing_generation"], 2);
}

TEST_F(RealtimeTurns, AListenersSpeechSessionIsClosedTowardsItsNewerConnection) {
    FakeTranscriptionOptions script;
    // Seven words are enough for a piece to be translated and spoken without waiting for the turn
    // to end.
    script.script = [](std::size_t, const std::string&) { return says("one two three four five six seven"); };
    fake.set_transcription_options(script);
    start();
    const auto c = call();
    const auto speaker = connect(c, 0);
    auto listener = connect(c, 1);
    begin(speaker);
    frames(speaker, FRAMES_PER_WINDOW + 1);
    finish(speaker);
    // The first piece has been spoken to its end before the connection is replaced, so the notice
    // below is about the session closing and not about a stream cut short.
    next_of(listener, "translation.audio.stream.end");

    // A second connection of the listener replaces the first; the first one's end closes the
    // listener's speech session, and the newer connection hears that it did.
    // (The notice may come before the newer connection's own "connection.ready".)
    std::vector<Json> opening;
    auto newer = connect(c, 1, &opening);
    // Reads off whatever the old connection still holds; the close code is looked at only once
    // nothing more comes.
    while (listener->read()) {
    }
    ASSERT_TRUE(listener->closed());
    EXPECT_EQ(listener->closed()->code, 4001);
    auto interrupted = of_type(opening, "translation.audio.stream.interrupted");
    // Covers both orders: a notice that came before the ready message is already in `opening`, and
    // a later one is still to be read from the socket.
    if (interrupted.empty()) interrupted.push_back(next_of(newer, "translation.audio.stream.interrupted"));
    EXPECT_EQ(interrupted.at(0),
              (Json{{"type", "translation.audio.stream.interrupted"}, {"reason", "session_closed"}}));
    // The next piece makes a new session that speaks on the newer connection.
    begin(speaker);
    frames(speaker, FRAMES_PER_WINDOW + 1);
    finish(speaker);
    // Turn number 2 shows that these messages belong to the new turn and are not left over from
    // the first.
    EXPECT_EQ(next_of(newer, "translation.committed")["turn_number"], 2);
    EXPECT_EQ(next_of(newer, "translation.audio.stream.start")["turn_number"], 2);
    next_of(newer, "translation.audio.stream.end");
}

}  // namespace
