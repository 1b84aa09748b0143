// Spoken turns over the audio WebSocket of a real server on loopback, against the fake OpenAI
// service: the turn commands and frames, the transcript preview, the whole-turn processing and the
// delivery of its text and speech to the listeners' own connections.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/api/access_guards.hpp"
#include "backend/api/audio_websocket_routes.hpp"
#include "backend/http/http_app.hpp"
#include "domain/auth/auth_account.hpp"
#include "domain/call/call_manager.hpp"
#include "domain/call/call_service.hpp"
#include "engine/audio/wav_file.hpp"
#include "infrastructure/auth/sqlite_auth_account_repository.hpp"
#include "tests/backend/http/server_fixture.hpp"
#include "tests/support/audio_calls.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_openai_server.hpp"
#include "tests/support/fake_openai_speech.hpp"
#include "tests/support/http_test_client.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/scoped_working_directory.hpp"
#include "tests/support/security_services.hpp"
#include "tests/support/temp_dir.hpp"

using namespace quorvel;
using namespace quorvel::backend;
using namespace quorvel::testing;

namespace {

namespace fs = std::filesystem;
using Client = std::unique_ptr<WebSocketTestClient>;
using domain::AuthAccountRole;

// Member names in iteration order. The expected lists in the tests are not alphabetical, so
// comparing with them also pins the order in which the server wrote the members, not just their
// presence.
std::vector<std::string> keys(const Json& object) {
    std::vector<std::string> out;
    for (const auto& item : object.items()) out.push_back(item.key());
    return out;
}

// Repeatable filler audio: byte i is i * 7 modulo 256, so it begins 0, 7, 14 and byte 37 is 259 -
// 256 = 3. The sizes used here are even, which raw 16-bit samples need; 1280 bytes are 640
// samples.
std::string pcm(std::size_t bytes) {
    std::string out(bytes, '\0');
    for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<char>((i * 7) & 0xff);
    return out;
}

// The next text message of the given type; the ones before it are kept in `skipped`.
Json next_of(const Client& client, const std::string& type, std::vector<Json>* skipped = nullptr) {
    // Messages are consumed as they are passed over, so calls for one connection must follow the
    // order in which the server sends. Asking for a late type first loses the earlier ones unless
    // `skipped` collects them.
    for (;;) {
        auto message = client->read();
        // A read that yields nothing ends the loop, which would otherwise never stop. ADD_FAILURE
        // marks the test as failed but lets it run on, because the fatal ASSERT macros cannot be
        // used in a function that returns a value.
        if (!message) {
            ADD_FAILURE() << "no " << type;
            return Json::object();
        }
        // Audio frames are dropped here and not kept in `skipped`. A test that checks the sound
        // itself has to read the connection directly.
        if (message->binary) continue;
        Json json = Json::parse(message->data);
        if (json.value("type", "") == type) return json;
        if (skipped) skipped->push_back(std::move(json));
    }
}

// One server, one company and one administrator per test. The constructor prepares the account and
// its token; a test then calls start(), registers calls with call() and opens sockets with
// connect(), which needs the running server's port. speak() drives a whole turn over such a
// socket.
class AudioTurns : public ::testing::Test {
protected:
    // The working directory is moved into the temporary directory, which is why the tests find the
    // turn files under dir / "temp" / "audio_turns" and why nothing is left in the real working
    // directory.
    AudioTurns() : cwd(dir.path()) {
        // Set in the constructor, before start() builds the engine settings and the server, so
        // that OpenAI requests go to the fake service from the first turn on.
        env.set("OPENAI_BASE_URL", fake.base_url());
        accounts = std::make_shared<infrastructure::SQLiteAuthAccountRepository>(dir / "accounts.sqlite3");
        tokens = test_token_service(SystemWallClock::instance());
        // The hash is plain filler: the token is created directly below, so no password is ever
        // checked. The account must still be stored, since the guards built in start() are given
        // the repository as well as the token service.
        const auto admin = domain::AuthAccount::create("admin@acme.test", "Admin", "argon2-hash",
                                                       AuthAccountRole::COMPANY_ADMINISTRATOR, Uuid::random_v4(),
                                                       company_id);
        accounts->add(admin);
        // The company in the token is the one call() writes into its calls. With an
        // administrator's token the same account can open the sockets of the speaker and of the
        // listeners.
        token = tokens->create_access_token(admin.account_id().to_string(), admin.email(), "company_administrator",
                                            company_id.to_string(), false);
    }

    // The audio WebSocket and one plain request on the server's workers.
    void start(bool with_key = true, std::size_t turn_workers = AudioWebSocketRouterOptions{}.turn_workers) {
        // The guards share this fixture's repository and token service, so the token made in the
        // constructor is accepted by whichever server start() brings up.
        auto guards = AccessGuards::from(create_current_account_dependency(accounts, tokens));
        auto app = std::make_shared<HttpApp>();
        // Without a key the registry is built with no settings. Connections are still admitted and
        // turns still recorded, but connection.ready reports that processing is not configured and
        // a finished turn fails.
        processors = with_key ? std::make_shared<AudioTurnProcessorRegistry>(engine::AppSettings(fake.api_key()))
                              : std::make_shared<AudioTurnProcessorRegistry>();
        // The null argument stands where the phone-call tests pass their call service. Here the
        // sockets take recorded turns with start and stop commands, while phone audio is handed on
        // frame by frame.
        app->include_router(create_audio_websocket_router(
            connections, manager, guards.get_current_account, guards.require_company_account, nullptr,
            AudioWebSocketRouterOptions{.processor_registry = processors, .turn_workers = turn_workers}));
        // A route without guards or work of its own, so the time it takes to answer shows just
        // whether a request worker is free.
        app->router().get("/api/ping", [](HttpRequest&) { return HttpResponse::json({{"pong", true}}); });
        server = std::make_unique<RunningServer>(app);
    }

    // The spec is taken by value and its company overwritten, so whatever a test sets, the call
    // belongs to the token's company. The session must be registered with the manager the router
    // uses, or the socket route could not find it.
    domain::CallSessionPtr call(AudioCallSpec spec = {}) {
        spec.company_id = company_id;
        auto session = audio_call(spec);
        manager->register_call(session, std::make_shared<domain::CallService>(session));
        return session;
    }

    // The participant's connection, once admitted (its "connection.ready" is read).
    Client connect(const domain::CallSessionPtr& call, std::size_t index, Json* ready = nullptr) {
        // The index is the participant's place in the call: 0 speaks in these tests, and 1 upwards
        // listen.
        const auto target = "/ws/calls/" + call->call_id_as_string() + "/participants/" +
                            participant_at(call, index)->participant_id_as_string() + "/audio";
        auto client = std::make_unique<WebSocketTestClient>(server->port(), target,
                                                            HeaderList{{"Authorization", "Bearer " + token}});
        // Waiting for this message means that admission is over when connect() returns. Listeners
        // are connected this way before the speaker's turn, so that their sockets can receive its
        // result.
        const auto first = client->read_json();
        EXPECT_TRUE(first && first->value("type", "") == "connection.ready") << (first ? first->dump() : "nothing");
        // `ready` keeps its old value when no message came; the expectation above has then already
        // failed the test.
        if (ready && first) *ready = *first;
        return client;
    }

    // A raw PCM turn of `frames` frames of 1280 bytes, up to its "audio.turn.ready".
    Json speak(const Client& speaker, std::size_t frames = 14, std::vector<Json>* seen = nullptr) {
        // The turn is raw PCM, which the server stores and reports as "wav". The default of 14
        // frames gives 14 * 1280 = 17920 bytes, one frame more than the 13 after which the first
        // test gets a transcript preview.
        speaker->send_text(R"({"type": "audio.turn.start", "format": "pcm_s16le"})");
        next_of(speaker, "audio.turn.started", seen);
        // The acknowledgements are not read between frames. They queue up on the connection, and
        // the next_of() below passes over them, together with a preview if one comes.
        for (std::size_t i = 0; i < frames; ++i) speaker->send_binary(pcm(1280));
        speaker->send_text("stop");
        // Returns once the recording is accepted, not once it is processed. The processing,
        // completed or failed message is still to come on the same connection, and the caller
        // reads it.
        return next_of(speaker, "audio.turn.ready", seen);
    }

    // Counts over the fake's whole request log, adding each comparison as 0 or 1. Every test has a
    // fake of its own, so the count starts at zero, but it is not reset between the cases of one
    // test.
    std::size_t requests_to(const std::string& path) {
        std::size_t n = 0;
        for (const auto& r : fake.requests()) n += r.path == path;
        return n;
    }

    // Declared first because `cwd` is built from it, and destroyed last, when the working
    // directory has been restored and nothing uses the files any more.
    TempDir dir;
    ScopedWorkingDirectory cwd;
    FakeOpenAIServer fake;
    ScopedEnv env;
    // Initialized before the constructor's body runs, which already needs it for the account and
    // the token.
    Uuid company_id = Uuid::random_v4();
    std::shared_ptr<infrastructure::SQLiteAuthAccountRepository> accounts;
    std::shared_ptr<TokenService> tokens;
    std::string token;
    std::shared_ptr<domain::CallManager> manager = std::make_shared<domain::CallManager>();
    std::shared_ptr<AudioConnectionRegistry> connections = std::make_shared<AudioConnectionRegistry>();
    std::shared_ptr<AudioTurnProcessorRegistry> processors;
    // Declared last, so it is destroyed first: the server stops while the registries, the accounts
    // and the fake service it uses still exist.
    std::unique_ptr<RunningServer> server;
};

// Follows one turn message by message. Where the order matters it reads the connection directly
// and not through next_of(), so an extra or early message fails the test instead of being skipped.
TEST_F(AudioTurns, AClassicTurnIsAcknowledgedPreviewedProcessedAndSpokenToTheListener) {
    start();
    const auto c = call();
    Json ready;
    const auto speaker = connect(c, 0, &ready);
    EXPECT_EQ(ready["audio_processing_configured"], true);
    EXPECT_EQ(ready["partial_transcription_configured"], true);
    EXPECT_EQ(ready["streaming_tts_configured"], true);
    // Incremental translation is off, which matches the "classic_final_turn" pipeline named when
    // the turn is ready: translation starts from the finished recording.
    EXPECT_EQ(ready["incremental_translation_enabled"], false);
    const auto listener = connect(c, 1);
    const std::string speaker_id = participant_at(c, 0)->participant_id_as_string();

    speaker->send_text(R"({"type": "audio.turn.start", "format": "pcm_s16le"})");
    const Json started = next_of(speaker, "audio.turn.started");
    EXPECT_EQ(started, (Json{{"type", "audio.turn.started"}, {"audio_format", "wav"}, {"turn_number", 1},
                             {"processing_generation", 1}}));
    // Counts from 1 like the server's sequence numbers. total_bytes is the running sum: 1280 after
    // the first frame, 16640 after the thirteenth. A preview sent before the thirteenth
    // acknowledgement would be read here and fail the comparison.
    for (std::size_t i = 1; i <= 13; ++i) {
        speaker->send_binary(pcm(1280));
        // A missing message becomes an empty object, so a lost connection shows as a failed
        // comparison and an empty optional is never dereferenced.
        const Json ack = speaker->read_json().value_or(Json::object());
        EXPECT_EQ(ack, (Json{{"type", "audio.chunk.received"}, {"sequence", i}, {"chunk_bytes", 1280},
                             {"total_bytes", 1280 * i}, {"speaker_id", speaker_id}, {"speaker_role", "operator"},
                             {"source_language_code", "ru"}}));
    }
    // The turn file passed the size a snapshot needs with the last frame: its preview comes.
    const Json partial = next_of(speaker, "audio.transcription.partial");
    EXPECT_EQ(keys(partial), (std::vector<std::string>{"type", "speaker_id", "speaker_role", "source_language_code",
                                                        "text", "stable_text", "unstable_text", "has_stable_text",
                                                        "revision", "turn_number"}));
    EXPECT_EQ(partial["text"], FakeOpenAIServer::DEFAULT_TRANSCRIPTION);
    EXPECT_EQ(partial["turn_number"], 1);

    // Spaces and capitals are part of the check: the plain text command is trimmed and compared
    // without regard to case.
    speaker->send_text(" STOP ");
    const Json turn = next_of(speaker, "audio.turn.ready");
    EXPECT_EQ(keys(turn), (std::vector<std::string>{"type", "call_id", "participant_id", "speaker_role",
                                                     "source_language_code", "recording_path", "audio_format",
                                                     "chunks_count", "total_bytes", "processing_generation",
                                                     "translation_pipeline"}));
    EXPECT_EQ(turn["audio_format"], "wav");
    EXPECT_EQ(turn["chunks_count"], 13);
    // 16640 bytes, the audio alone. Reading the file back below gives the same size for its
    // samples, so the WAV header is not part of the reported total.
    EXPECT_EQ(turn["total_bytes"], 13 * 1280);
    EXPECT_EQ(turn["translation_pipeline"], "classic_final_turn");
    const auto wav = engine::read_wav(turn["recording_path"].get<std::string>());
    EXPECT_EQ(wav.sample_rate, 16000);
    EXPECT_EQ(wav.pcm.size(), 13u * 1280u);
    // Read directly because the processing message must be the very next one after the turn is
    // ready.
    EXPECT_EQ(speaker->read_json().value_or(Json::object()),
              (Json{{"type", "audio.turn.processing"}, {"participant_id", speaker_id}, {"processing_generation", 1}}));

    // The first message on this connection since its connection.ready. The speaker's
    // acknowledgements and preview have therefore not been sent to the listener, and the text
    // comes before any speech.
    const Json text = listener->read_json().value_or(Json::object());
    EXPECT_EQ(keys(text), (std::vector<std::string>{"type", "speaker_id", "source_language_code", "recognized_text",
                                                     "target_language_code", "translated_text",
                                                     "total_duration_seconds", "metadata", "audio_delivery"}));
    EXPECT_EQ(text["type"], "translation.ready");
    EXPECT_EQ(text["recognized_text"], FakeOpenAIServer::DEFAULT_TRANSCRIPTION);
    EXPECT_EQ(text["target_language_code"], "de");
    EXPECT_EQ(text["audio_delivery"], "websocket_stream");

    const Json completed = next_of(speaker, "audio.turn.completed");
    EXPECT_EQ(keys(completed), (std::vector<std::string>{"type", "result", "deliveries", "streaming_tts"}));
    // The entry tells of the text: `delivered` is true while `audio_streamed` is false, although
    // speech does reach this listener below. The streaming_tts flag of the same message is what
    // goes with that stream.
    EXPECT_EQ(completed["deliveries"],
              (Json::array({Json{{"participant_id", participant_at(c, 1)->participant_id_as_string()},
                                 {"delivered", true},
                                 {"audio_streamed", false}}})));
    EXPECT_EQ(completed["result"]["translations_count"], 1);
    EXPECT_EQ(completed["streaming_tts"], true);

    const Json start = listener->read_json().value_or(Json::object());
    // Speech is announced at 24000 samples a second, not at the 16000 of the recorded turn, so a
    // player has to take the rate from this message.
    EXPECT_EQ(start, (Json{{"type", "translation.audio.stream.start"}, {"speaker_id", speaker_id},
                           {"source_language_code", "ru"}, {"target_language_code", "de"}, {"audio_format", "pcm"},
                           {"sample_rate", 24000}, {"channels", 1}, {"sample_width_bytes", 2}}));
    std::string audio;
    long long sequence = 0;
    // Reads pairs of a chunk message and its binary frame until another type appears, which must
    // be the end message. Its totals are compared with what really arrived: after three chunks
    // `sequence` is 3, and chunks_count must be 3 too.
    for (;;) {
        const Json message = listener->read_json().value_or(Json::object());
        if (message.value("type", "") != "translation.audio.chunk") {
            EXPECT_EQ(message, (Json{{"type", "translation.audio.stream.end"}, {"speaker_id", speaker_id},
                                     {"target_language_code", "de"}, {"chunks_count", sequence},
                                     {"audio_bytes", audio.size()}, {"audio_format", "pcm"}, {"sample_rate", 24000}}));
            break;
        }
        EXPECT_EQ(keys(message), (std::vector<std::string>{"type", "speaker_id", "target_language_code", "sequence",
                                                            "audio_format", "sample_rate", "channels",
                                                            "sample_width_bytes", "audio_bytes"}));
        EXPECT_EQ(message["sequence"], ++sequence);
        const auto frame = listener->read();
        // Fatal, because the lines below dereference the frame, and without it the pairs of
        // message and audio would be out of step for the rest of the loop.
        ASSERT_TRUE(frame && frame->binary) << "a chunk message without its audio";
        EXPECT_EQ(frame->data.size(), message["audio_bytes"].get<std::size_t>());
        audio += frame->data;
    }
    // Comparing the joined frames shows that nothing is lost, repeated or reordered where the
    // speech was cut into chunks.
    EXPECT_EQ(audio, FakeOpenAIServer::default_speech());
    // The finished turn file stays.
    EXPECT_TRUE(fs::exists(turn["recording_path"].get<std::string>()));
}

// Two listeners of one language share a synthesis, yet each of them gets the text and the whole
// stream on its own connection. Two languages need two syntheses, made in the order of the
// results.
TEST_F(AudioTurns, OneSynthesisPerDistinctTranslationInTheResultsOrder) {
    start();
    // The first language is the speaker's. {"ru", "de", "de"} has two listeners but expects one
    // stream; {"ru", "de", "en"} expects two, German first.
    struct Case {
        std::vector<std::string> languages;
        std::vector<std::string> streamed;  // target language of each stream, in order
    } cases[] = {{{"ru", "de", "de"}, {"de"}}, {{"ru", "de", "en"}, {"de", "en"}}};
    for (const auto& c : cases) {
        const auto session = call({.languages = c.languages});
        const auto speaker = connect(session, 0);
        std::vector<Client> listeners;
        for (std::size_t i = 1; i < c.languages.size(); ++i) listeners.push_back(connect(session, i));
        // Speech goes through realtime sessions (the default speech model), one per stream.
        const std::size_t speech_before = fake.realtime_speech().handshakes();
        speak(speaker);
        next_of(speaker, "audio.turn.completed");
        // Each listener is held to the language of its own text message, so a stream sent to the
        // wrong listener would show here.
        for (const auto& listener : listeners) {
            const std::string language = next_of(listener, "translation.ready")["target_language_code"];
            EXPECT_EQ(next_of(listener, "translation.audio.stream.start")["target_language_code"], language);
            EXPECT_EQ(next_of(listener, "translation.audio.stream.end")["target_language_code"], language);
        }
        std::vector<std::string> spoken;
        // Starts at the count taken before the turn, since the fake still holds the sessions of
        // the previous case. The listeners have read their stream ends by now, so the sessions of
        // this turn have been opened.
        for (std::size_t i = speech_before; i < fake.realtime_speech().handshakes(); ++i) {
            const auto updates = fake.realtime_speech().session(i).of_type("session.update");
            ASSERT_EQ(updates.size(), 1u);
            const std::string instructions = updates[0]["session"]["instructions"];
            // Whatever is not German counts as English, which works because the cases have no
            // other target language. A third one would need a check of its own here.
            spoken.push_back(instructions.find("Speak only in German.") != std::string::npos ? "de" : "en");
        }
        EXPECT_EQ(requests_to("/audio/speech"), 0u);
        EXPECT_EQ(spoken, c.streamed);
    }
}

// The first turn is stopped in the middle of its translation, a second turn is begun, and then the
// first answer is let through. The listener must hear of the second turn alone.
TEST_F(AudioTurns, ATurnStartedDuringProcessingSilencesTheEarlierResult) {
    start();
    const auto c = call();
    const auto speaker = connect(c, 0);
    const auto listener = connect(c, 1);
    auto gate = std::make_shared<FakeReleaseGate>();
    FakeHttpReply held = FakeHttpReply::text_response("Erste Antwort");
    // The whole body is one chunk, and holding after zero chunks means that none of it is sent
    // before the gate opens. The request is thus received but stays unanswered.
    held.chunks = {held.body};
    held.hold_after_chunks = 0;
    held.gate = gate;
    // Queued replies are used in order: the first turn's translation gets the held answer, the
    // second turn's gets the free one.
    fake.enqueue_reply("/responses", held);
    fake.enqueue_reply("/responses", FakeHttpReply::text_response("Zweite Antwort"));

    speak(speaker);
    // Waits until the first turn is known to be inside its translation. That makes the
    // interruption certain and gives the one interrupted task expected below.
    ASSERT_TRUE(fake.wait_until([&] { return requests_to("/responses") == 1; }));
    speaker->send_text(R"({"type": "audio.turn.start"})");
    EXPECT_EQ(next_of(speaker, "audio.processing.interrupted"),
              (Json{{"type", "audio.processing.interrupted"}, {"reason", "new_audio_turn_started"}, {"generation", 2},
                    {"interrupted_tasks_count", 1}}));
    // Without a format the turn keeps the last one's file type.
    EXPECT_EQ(next_of(speaker, "audio.turn.started")["audio_format"], "wav");
    // Opened only after the interruption was reported, so the first answer arrives as a late
    // result of generation 1 while generation 2 is current.
    gate->release();
    for (int i = 0; i < 14; ++i) speaker->send_binary(pcm(1280));
    speaker->send_text("audio.turn.stop");
    EXPECT_EQ(next_of(speaker, "audio.turn.completed")["result"]["recognized_text"],
              FakeOpenAIServer::DEFAULT_TRANSCRIPTION);
    // This is the check that tells the turns apart, as both have the same transcript. next_of()
    // returns the first translation the listener got, so a late "Erste Antwort" would be caught.
    EXPECT_EQ(next_of(listener, "translation.ready")["translated_text"], "Zweite Antwort");
}

// Separates two kinds of absence. A participant marked as connected but without a socket is still
// a recipient and is reported as not delivered; if no other participant is connected, there is no
// recipient and the turn fails.
TEST_F(AudioTurns, ListenersWithoutASocketAreNotDeliveredAndTurnsWithoutRecipientsFail) {
    start();
    const auto c = call({.languages = {"ru", "de", "en"}});
    const auto speaker = connect(c, 0);
    const auto german = connect(c, 1);
    // Connected as a participant, but no socket of its own is registered.
    c->participant_manager()->connect(participant_at(c, 2)->participant_id());
    speak(speaker);
    const Json completed = next_of(speaker, "audio.turn.completed");
    // Fatal, because both entries are indexed below. They stand in the order of the participants,
    // German before English.
    ASSERT_EQ(completed["deliveries"].size(), 2u);
    EXPECT_EQ(completed["deliveries"][0]["delivered"], true);
    EXPECT_EQ(completed["deliveries"][1],
              (Json{{"participant_id", participant_at(c, 2)->participant_id_as_string()},
                    {"delivered", false},
                    {"audio_streamed", false}}));
    EXPECT_EQ(next_of(german, "translation.ready")["target_language_code"], "de");

    // The call has a second participant, but nobody connects it, so the speaker has no one to
    // translate for.
    const auto alone = call();
    const auto lonely = connect(alone, 0);
    const Json turn = speak(lonely);
    const Json failed = next_of(lonely, "audio.turn.failed");
    // The failure names the same recording path as the ready message, so the sender can tell which
    // turn it belongs to.
    EXPECT_EQ(failed, (Json{{"type", "audio.turn.failed"}, {"error", "audio_turn_processing_failed"},
                            {"message", "Audio turn has no translation recipients."},
                            {"recording_path", turn["recording_path"]}}));
}

TEST_F(AudioTurns, ProcessingThatCannotStartFailsTheTurnAtOnce) {
    struct Case {
        const char* what;
        bool with_key;
        const char* mode;
        const char* message;
    } cases[] = {
        {"live mode", true, "ai_live", "Backend AudioTurnProcessor currently supports only Classic translation mode."},
        {"no key", false, "classic",
         "Backend audio processing is not configured. OPENAI_API_KEY was not found in the environment."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Ends the previous case's server before start() builds the next one and replaces the
        // processor registry. In the first case there is nothing to end.
        server.reset();
        start(c.with_key);
        const auto session = call({.translation_mode = c.mode});
        Json ready;
        const auto speaker = connect(session, 0, &ready);
        EXPECT_EQ(ready["audio_processing_configured"], c.with_key);
        EXPECT_EQ(ready["streaming_tts_configured"], c.with_key);
        const auto listener = connect(session, 1);
        speak(speaker);
        // speak() has already seen the turn become ready, so the refusal comes after the recording
        // was accepted. In live mode connection.ready still reported processing as configured; the
        // call's mode is what fails the turn.
        EXPECT_EQ(next_of(speaker, "audio.turn.failed")["message"], c.message);
    }
}

// One connection goes through the whole list, so each case also shows that the refusals before it
// left the connection usable. The order matters: "stop without audio" needs a turn that has
// received nothing yet.
TEST_F(AudioTurns, EachRefusalIsAnsweredAndTheConnectionGoesOn) {
    start();
    const auto c = call();
    const auto speaker = connect(c, 0);
    // Sends and then takes the next error, passing over other replies such as the
    // audio.turn.started of the last case in the table.
    const auto error = [&](const std::function<void()>& send) {
        send();
        return next_of(speaker, "error");
    };
    // Builds the action without running it, so the table can be written first and sent later. The
    // text is copied into the action; the speaker is referred to and outlives the table.
    const auto text = [&](std::string t) { return [&speaker, t] { speaker->send_text(t); }; };
    const struct {
        const char* what;
        std::function<void()> send;
        const char* code;
        const char* message;
    } cases[] = {
        {"blank", text("  "), "empty_text_message", "Text message cannot be empty."},
        {"plain turn start", text("audio.turn.start"), "unsupported_message",
         "Supported messages: ping, stop, close, audio.turn.start and audio.turn.stop."},
        {"array", text("[1]"), "invalid_message", "JSON message must contain an object."},
        {"JSON ping", text(R"({"type": "ping"})"), "unsupported_message", "Unsupported JSON message type."},
        {"stop without audio", text("stop"), "empty_audio_turn", "Audio turn does not contain audio chunks."},
        {"empty frame", [&] { speaker->send_binary(""); }, "empty_audio_chunk", "Audio chunk cannot be empty."},
        {"unknown format", text(R"({"type": "audio.turn.start", "format": "flac"})"), "invalid_audio_format",
         "Unsupported audio input format: 'flac'. Available formats: aac, bin, m4a, mp3, mp4, ogg, opus, pcm_s16le, "
         "wav, webm."},
        {"misaligned raw frame",
         [&] {
             // Opens a raw PCM turn in which three bytes cannot form whole 2-byte samples. The
             // refused frame adds nothing, but the turn stays open and takes the valid 640 bytes
             // sent after the table.
             speaker->send_text(R"({"type": "audio.turn.start", "format": "pcm_s16le"})");
             speaker->send_binary("abc");
         },
         "audio_chunk_rejected", "pcm_s16le chunk is not aligned to a complete audio frame."},
    };
    for (const auto& c : cases) {
        const Json answer = error(c.send);
        EXPECT_EQ(answer, (Json{{"type", "error"}, {"error", c.code}, {"message", c.message}})) << c.what;
    }
    // A turn with audio refuses another start; a file gone from under it cannot be finished.
    speaker->send_binary(pcm(640));
    next_of(speaker, "audio.chunk.received");
    // The refused start leaves the running turn as it was: the stop below still acts on the PCM
    // turn and not on a webm one.
    EXPECT_EQ(error(text(R"({"type": "audio.turn.start", "format": "webm"})"))["error"], "audio_turn_in_progress");
    for (const auto& entry : fs::directory_iterator(dir / "temp" / "audio_turns")) fs::remove(entry.path());
    EXPECT_EQ(error(text("stop")), (Json{{"type", "error"}, {"error", "audio_turn_finalize_failed"},
                                          {"message", "Temporary audio turn file does not exist."}}));
    // Muting happens while the connection is open, so the frame below shows that the right to
    // speak is checked per frame and not just at admission.
    c->participant_manager()->mute(participant_at(c, 0)->participant_id());
    EXPECT_EQ(error([&] { speaker->send_binary(pcm(640)); })["message"], "Muted participant cannot send audio.");
    // Read directly, so the pong also shows that no other reply was left over. The capitals check
    // that ping ignores case.
    speaker->send_text("PING");
    EXPECT_EQ(speaker->read_json().value_or(Json::object()), (Json{{"type", "pong"}}));
}

TEST_F(AudioTurns, RequestsAreAnsweredWhileTheTurnThreadsWaitAndTheTurnsQueuedBehindThemAllComplete) {
    start(true, 1);
    // Every translation waits at the service until released: the one turn thread is held by the
    // first turn, and the others wait behind it.
    auto gate = std::make_shared<FakeReleaseGate>();
    // A handler, unlike a queued reply, serves each request to this path, so the four translations
    // wait at the same gate. It holds the gate by shared pointer because it runs on the fake's
    // side, later than this line.
    fake.on("POST", "/responses", [gate](const FakeHttpRequest&) {
        FakeHttpReply held = FakeHttpReply::text_response("Guten Tag");
        held.chunks = {held.body};
        held.hold_after_chunks = 0;
        held.gate = gate;
        return held;
    });
    struct Conversation {
        Client speaker;
        Client listener;
    };
    std::vector<Conversation> conversations;
    for (int i = 0; i < 4; ++i) {
        const auto c = call();
        conversations.push_back({connect(c, 0), connect(c, 1)});
    }
    // Returns for all four although a single turn thread exists: a turn is recorded and reported
    // as ready without waiting for its processing to begin.
    for (const auto& conversation : conversations) speak(conversation.speaker);
    ASSERT_TRUE(fake.wait_until([&] { return requests_to("/responses") == 1; }));

    // More waiting turns than the server has request workers: its requests are answered all the same.
    HttpTestClient client(server->port());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(client.get("/api/ping").json(), (Json{{"pong", true}}));
    // Still one request after the pings, so the first turn was holding the thread the whole time
    // and the answers did not come from a moment when it was free.
    EXPECT_EQ(requests_to("/responses"), 1u);

    // One release has to serve the requests that arrive later as well, since the three waiting
    // turns reach the service only after the first has finished.
    gate->release();
    for (const auto& conversation : conversations) {
        EXPECT_EQ(next_of(conversation.listener, "translation.ready")["translated_text"], "Guten Tag");
        EXPECT_EQ(next_of(conversation.speaker, "audio.turn.completed")["result"]["recognized_text"],
                  FakeOpenAIServer::DEFAULT_TRANSCRIPTION);
    }
    // Exactly one translation request per turn: none was lost in the queue, and none was sent
    // twice.
    EXPECT_EQ(requests_to("/responses"), conversations.size());
}

// The counterpart of the first test, where the file of a finished turn stays: here the turn is
// never stopped, so its file must go with the connection.
TEST_F(AudioTurns, TheEndOfTheConnectionDeletesAnUnfinishedTurnFile) {
    start();
    const auto c = call();
    auto speaker = connect(c, 0);
    speaker->send_text(R"({"type": "audio.turn.start", "format": "pcm_s16le"})");
    speaker->send_binary(pcm(640));
    // Waiting for the acknowledgement makes sure the audio has been taken in, so the directory has
    // a file to check before the connection ends.
    next_of(speaker, "audio.chunk.received");
    const fs::path turns = dir / "temp" / "audio_turns";
    ASSERT_FALSE(fs::is_empty(turns));
    speaker->send_text("close");
    EXPECT_EQ(next_of(speaker, "connection.closing"), (Json{{"type", "connection.closing"}}));
    speaker.reset();
    // The teardown runs on the server after the client is gone, so its end is awaited. The file
    // and the participant are then checked without a further wait, which requires both to be dealt
    // with by the time the registry is empty.
    EXPECT_TRUE(eventually([&] { return connections->count() == 0; }, std::chrono::seconds(10)));
    EXPECT_TRUE(fs::is_empty(turns));
    EXPECT_FALSE(participant_at(c, 0)->is_connected());
}

}  // namespace
