/*
 * Drives a real RealtimeTranslationService through whole voice turns against a fake OpenAI server
 * and a fake audio device. A test queues scripted turns on the fake conversation, gives the device
 * its microphone blocks, builds the service and calls translate_voice; it then compares the
 * returned result with the events the server recorded, the bytes the speaker received and the
 * captured log. The server address comes from the environment and the transcription wait from a
 * fixture field, so both must be set before the service is built. Tests of blocking, closing and
 * thread order run the turn on a second thread and use log lines as signals of how far it has got.
 */
#include "engine/realtime/realtime_translation_service.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "common/base64.hpp"
#include "domain/call/call_session.hpp"
#include "engine/bootstrap/audio_turn_factory.hpp"
#include "engine/bootstrap/translation_factory.hpp"
#include "engine/core/translation_service_factory.hpp"
#include "infrastructure/openai/openai_errors.hpp"
#include "tests/engine/classic_pipeline.hpp"
#include "tests/support/error_message.hpp"
#include "tests/support/fake_audio_device.hpp"
#include "tests/support/fake_openai_conversation.hpp"
#include "tests/support/fake_openai_server.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/loopback_tcp.hpp"
#include "tests/support/scoped_env.hpp"

namespace quorvel::engine {
namespace {

using quorvel::testing::FakeAudioDevice;
using quorvel::testing::FakeConversationTurn;
using quorvel::testing::FakeOpenAIServer;
using quorvel::testing::FakeRealtimeConversation;
using quorvel::testing::pcm_block;

// One microphone block in bytes: 480 samples of two bytes each, 960 in all, which is 20 ms at 24
// kHz. The sizes of the appends seen by the server are compared with it.
constexpr std::size_t kBlockBytes = 480 * 2;

// Five loud 20 ms blocks and the three quiet ones after which the fake's voice detection ends speech.
std::vector<std::vector<std::uint8_t>> spoken_turn() {
    std::vector<std::vector<std::uint8_t>> blocks(5, pcm_block(3000, 480));
    // The number of quiet blocks is the fake's own constant, so the script still ends speech
    // exactly when the fake's detection expects it if that constant changes.
    for (std::size_t i = 0; i < FakeRealtimeConversation::SILENCE_BLOCKS; ++i) blocks.push_back(pcm_block(10, 480));
    return blocks;
}

// Fills a buffer with a repeatable pattern: byte i is (seed + 7 * i) modulo 256, so seed 1 starts
// 1, 8, 15. Buffers with seeds 1 to 4 differ at every position, which makes a swapped or repeated
// delta show up when the played bytes are compared.
std::string pcm_bytes(std::size_t bytes, std::uint8_t seed) {
    std::string out(bytes, '\0');
    for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<char>((seed + i * 7) & 0xff);
    return out;
}

class RealtimeTranslationServiceTest : public ::testing::Test {
protected:
    // Redirects the service to the fake server before a test can build one, and gives every test a
    // complete utterance as its default microphone input. Tests that need silence or another
    // server overwrite these values in their own body.
    RealtimeTranslationServiceTest() {
        env_.set("OPENAI_BASE_URL", fake_.base_url());
        device_->scripted_input = spoken_turn();
    }

    // Builds the service on the fixture's shared device, so a test can inspect the streams a turn
    // opened. The transcription wait is always taken from own_transcription_wait_: a value set in
    // the limits argument is overwritten, while the other limits pass through. Change the field
    // before calling this, since the service gets its limits at construction.
    std::unique_ptr<RealtimeTranslationService> make_service(RealtimeTranslationServiceLimits limits = {}) {
        limits.own_transcription_wait = own_transcription_wait_;
        return std::make_unique<RealtimeTranslationService>(fake_.api_key(), "gpt-realtime-test", "ash", device_, limits,
                                                            "live-transcribe-test");
    }

    void expect_devices_released() const {
        // The two assertions guard the dereferences below. A failing one leaves only this helper,
        // and the calling test carries on.
        ASSERT_TRUE(device_->input);
        ASSERT_TRUE(device_->output);
        EXPECT_TRUE(device_->input->stopped && device_->input->closed);
        EXPECT_TRUE(device_->output->stopped && device_->output->closed);
    }

    // Must stay declared before conversation_, which is constructed from it; members are destroyed
    // in reverse order, so the server also outlives the conversation.
    FakeOpenAIServer fake_;
    FakeRealtimeConversation conversation_{fake_};
    quorvel::testing::ScopedEnv env_;
    std::shared_ptr<FakeAudioDevice> device_ = std::make_shared<FakeAudioDevice>();
    // Generous by default, so that a slow machine does not lose a transcription that is on its
    // way. The test of a missing transcription shortens it to 50 ms to avoid waiting the full
    // time.
    std::chrono::milliseconds own_transcription_wait_{5'000};
    quorvel::testing::LogCapture log_;
};

// Follows the normal path end to end: the results of both turns, the audio played, the formats
// opened, the exact session configuration sent, the audio appended and the log.
TEST_F(RealtimeTranslationServiceTest, RunsTwoTurnsOverOneConnectionAndPlaysEveryDeltaInOrder) {
    FakeConversationTurn first;
    first.transcript = "  Добрый день  ";
    first.translation = " Good afternoon ";
    // 96000 bytes in four deltas: two seconds of 24 kHz mono 16-bit audio.
    first.audio_deltas = {pcm_bytes(24000, 1), pcm_bytes(24000, 2), pcm_bytes(24000, 3), pcm_bytes(24000, 4)};
    conversation_.enqueue_turn(first);
    FakeConversationTurn second;
    second.transcript = "Thank you";
    second.translation = "Спасибо";
    conversation_.enqueue_turn(second);

    // The three records cover the three ways context is rendered. The first uses the plain keys,
    // the second the keys ending in _text with blanks to be trimmed, and the third has a blank
    // translation, so it appears in the instructions as its whole JSON instead of an
    // Original/Translation pair.
    const TranslationContext context{ContextRecord{{"original", "Алло"}, {"translated", "Hello"}},
                                     ContextRecord{{"original_text", " Как дела? "}, {"translated_text", "How are you?"}},
                                     ContextRecord{{"original", "Третья"}, {"translated", " "}}};
    auto service = make_service();
    const TranslationResult one =
        service->translate_voice("Русский", "en", context, "never/recorded.wav", "never/played.pcm", 20);
    // Keeps the first turn's output stream, because the next turn opens another one and the device
    // then points at that.
    const auto first_speaker = device_->output;
    const TranslationResult two = service->translate_voice("English", "ru");

    // The scripted transcript and translation carry surrounding spaces; the result must hold them
    // trimmed.
    EXPECT_EQ(one.recognized_text, "Добрый день");
    EXPECT_EQ(one.translated_text, "Good afternoon");
    EXPECT_DOUBLE_EQ(one.audio_playback_duration_seconds, 2.0);
    EXPECT_GT(one.first_audio_delay_seconds, 0.0);
    EXPECT_GE(one.total_duration_seconds, one.first_audio_delay_seconds);
    EXPECT_GE(one.speech_duration_seconds, 0.0);
    EXPECT_EQ(two.recognized_text, "Thank you");
    EXPECT_EQ(two.translated_text, "Спасибо");
    // The second turn scripts no audio, so the fake's default is played. At 48000 bytes per
    // second, 0.1 seconds is 4800 bytes.
    EXPECT_NEAR(two.audio_playback_duration_seconds, 0.1, 1e-9);

    // Every delta reached the speaker whole and in order, one write each.
    const std::vector<std::uint8_t> played = first_speaker->written();
    EXPECT_EQ(std::string(played.begin(), played.end()), first.audio_deltas[0] + first.audio_deltas[1] +
                                                             first.audio_deltas[2] + first.audio_deltas[3]);
    EXPECT_EQ(first_speaker->write_sizes(), (std::vector<std::size_t>{24000, 24000, 24000, 24000}));
    expect_devices_released();
    EXPECT_EQ(device_->last_format.sample_rate, 24000);
    EXPECT_EQ(device_->last_format.channels, 1);
    EXPECT_EQ(device_->last_format.frames_per_block, 480u);
    EXPECT_EQ(device_->last_output_format.sample_rate, 24000);
    // The microphone is opened once per turn, even though the connection is shared.
    EXPECT_EQ(device_->inputs_opened, 2);

    // One socket for both turns, opened for the service's model with the key.
    ASSERT_EQ(conversation_.handshakes(), 1u);
    const auto session = conversation_.session(0);
    // A finished turn leaves the connection open for the next one.
    EXPECT_FALSE(session.ended);
    EXPECT_EQ(session.model, "gpt-realtime-test");
    EXPECT_EQ(session.header("Authorization"), "Bearer " + fake_.api_key());
    const auto updates = session.of_type("session.update");
    ASSERT_EQ(updates.size(), 2u);
    // The configuration has to be the first event on the socket, so that no audio is handled under
    // settings the service did not choose.
    EXPECT_EQ(session.events.front()["type"], "session.update");

    const std::string expected_instructions =
        "You are a professional real-time interpreter for a call center. The speaker talks in Russian. Translate "
        "everything into English. Do not answer questions addressed by the speaker. Do not continue the conversation "
        "yourself. Do not add explanations, introductions, comments, or quotation marks. Preserve names, numbers, dates, "
        "meaning, and tone. Your spoken response must contain only the accurate translation of the current utterance."
        "\n\nPrevious conversation context:\n"
        "Original: Алло\nTranslation: Hello\n\n"
        "Original: Как дела?\nTranslation: How are you?\n\n"
        "{\"original\": \"Третья\", \"translated\": \" \"}"
        "\nUse this context only to improve translation accuracy and terminology consistency.";
    // Instructions are left blank here and filled in from the text above for the first turn. The
    // same object later supplies the transcription settings expected in the second update.
    const Json expected_session = Json::parse(R"({
        "type": "realtime",
        "model": "gpt-realtime-test",
        "instructions": "",
        "output_modalities": ["audio"],
        "audio": {
            "input": {
                "format": {"type": "audio/pcm", "rate": 24000},
                "noise_reduction": {"type": "far_field"},
                "transcription": {"model": "live-transcribe-test", "language": "ru",
                                  "prompt": "Transcribe only the current speaker accurately in the specified language."},
                "turn_detection": {"type": "server_vad", "threshold": 0.55, "prefix_padding_ms": 300,
                                   "silence_duration_ms": 550, "create_response": true, "interrupt_response": true}
            },
            "output": {"format": {"type": "audio/pcm", "rate": 24000}, "voice": "ash"}
        }
    })");
    Json expected_first = expected_session;
    expected_first["instructions"] = expected_instructions;
    EXPECT_EQ(updates[0]["session"], expected_first);
    // Model, voice and formats stay as the connection's first turn set them (the service refuses a
    // voice change once it has spoken): a later turn changes only its instructions and the
    // transcription's language.
    Json expected_second = Json::object();
    expected_second["type"] = "realtime";
    // This expectation comes from the service's own builder, so it proves only that the update
    // carries the builder's text. The literal search further down checks independently that
    // "English" and "ru" became the right language names in the right direction.
    expected_second["instructions"] = RealtimeTranslationService::build_instructions("English", "ru", {});
    expected_second["audio"]["input"]["transcription"] = expected_session["audio"]["input"]["transcription"];
    expected_second["audio"]["input"]["transcription"]["language"] = "en";
    EXPECT_EQ(updates[1]["session"], expected_second);
    EXPECT_NE(updates[1]["session"]["instructions"].get<std::string>().find("talks in English. Translate everything into Russian."),
              std::string::npos);

    // Each captured block went out as one append of its own; the server's voice detection did the rest.
    EXPECT_EQ(session.append_sizes, std::vector<std::size_t>(2 * spoken_turn().size(), kBlockBytes));
    // The client neither commits, clears nor requests a response. The configured server_vad with
    // create_response does the first and last of these, so a request from the client as well would
    // ask for a second response.
    EXPECT_EQ(session.count("input_audio_buffer.commit"), 0u);
    EXPECT_EQ(session.count("response.create"), 0u);
    EXPECT_EQ(session.count("input_audio_buffer.clear"), 0u);

    // The console's report of the first turn.
    const auto lines = log_.lines();
    const auto report = std::find(lines.begin(), lines.end(), "Realtime performance:");
    ASSERT_NE(report, lines.end());
    ASSERT_LE(report + 6, lines.end());
    EXPECT_EQ(*(report - 1), "");
    EXPECT_EQ(report[1].rfind("First translated audio: ", 0), 0u) << report[1];
    EXPECT_EQ(report[2].rfind("Speech duration:          ", 0), 0u) << report[2];
    EXPECT_EQ(report[3].rfind("Post-speech latency:      ", 0), 0u) << report[3];
    EXPECT_EQ(report[4], "Audio playback duration: 2.00 seconds");
    EXPECT_EQ(report[5].rfind("Total realtime turn:     ", 0), 0u) << report[5];
    EXPECT_EQ(report[6], "");
    EXPECT_EQ(log_.count("Recognized text: Добрый день"), 1u);
    EXPECT_EQ(log_.count("Translated text: Good afternoon"), 1u);
    EXPECT_EQ(log_.count("Realtime connection established."), 1u);
    // Logged once per turn, unlike the connection message above, which appears once for both.
    EXPECT_EQ(log_.count("First translated audio received after "), 2u);
}

// Checks that the microphone is cut off when the server reports the end of speech, since otherwise
// the translation coming out of the speaker would be heard as new speech.
TEST_F(RealtimeTranslationServiceTest, DropsMicrophoneBlocksFromTheEndOfSpeechOn) {
    FakeConversationTurn held;
    // The fake stops after reporting the end of speech and waits for release(), which gives the
    // test a stable moment in which to push more blocks.
    held.hold_after_speech_stopped = true;
    conversation_.enqueue_turn(held);
    auto service = make_service();
    // translate_voice blocks until the turn ends, and the turn cannot end before release(), so it
    // needs a thread of its own.
    auto turn = std::async(std::launch::async, [&] { return service->translate_voice("de", "en"); });

    // Waiting for this line proves that the service has already processed the end of speech.
    // Blocks pushed earlier would be legitimate speech and would rightly be sent.
    ASSERT_TRUE(log_.wait_for("Silence detected. Generating translation...", std::chrono::seconds(10)));
    // The speaker's playback would reach the microphone now: these blocks must not reach the session.
    for (int i = 0; i < 4; ++i) device_->input->push_block(pcm_block(3000, 480), 480);
    conversation_.release();
    const TranslationResult result = turn.get();
    EXPECT_EQ(result.recognized_text, "Fake recognised speech.");

    // The next turn's configuration travels behind anything the first turn could still have sent.
    device_->scripted_input = spoken_turn();
    service->translate_voice("de", "en");
    const auto session = conversation_.session(0);
    EXPECT_EQ(session.appends_after_speech_stopped, 0u);
    // Two utterances of eight blocks make 16 appends; the four blocks pushed during the hold must
    // not raise that to 20.
    EXPECT_EQ(session.append_sizes.size(), 2 * spoken_turn().size());
}

// One way for a turn to fail: the script alters an otherwise successful default turn, and the
// message is the exact text the caller must receive.
struct FailureCase {
    const char* name;
    // A std::function rather than a plain pointer, because the case that echoes the key captures
    // the fixture.
    std::function<void(FakeConversationTurn&)> script;
    const char* message;
};

// Every case runs on the same service, so each failure must also leave it able to start the next
// turn. The checks cover the error text, the release of both streams and the closing of the
// connection.
TEST_F(RealtimeTranslationServiceTest, AFailedTurnReleasesTheDevicesAndTheNextTurnConnectsAfresh) {
    const std::vector<FailureCase> cases{
        {"cancelled", [](FakeConversationTurn& t) { t.status = "cancelled"; },
         "Realtime response ended with status 'cancelled'."},
        {"error with code",
         [](FakeConversationTurn& t) {
             t.error_event = Json{{"type", "error"},
                                  {"error", {{"type", "invalid_request_error"}, {"code", "invalid_value"}, {"message", "Bad rate."}}}};
         },
         "Realtime API error (invalid_value): Bad rate."},
        {"error without code",
         [](FakeConversationTurn& t) { t.error_event = Json{{"type", "error"}, {"error", {{"message", "Overloaded."}}}}; },
         "Realtime API error: Overloaded."},
        {"error without message", [](FakeConversationTurn& t) { t.error_event = Json{{"type", "error"}}; },
         "Realtime API error: Unknown Realtime API error."},
        // The service may echo the key in its texts; it never reaches the error.
        {"error echoing the key",
         [&](FakeConversationTurn& t) {
             t.error_event = Json{{"type", "error"}, {"error", {{"message", "Key " + fake_.api_key() + " refused."}}}};
         },
         "Realtime API error: Key [redacted] refused."},
        {"no audio", [](FakeConversationTurn& t) { t.audio_deltas.clear(); }, "Realtime API не вернул аудиоперевод."},
    };
    auto service = make_service();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        FakeConversationTurn turn;
        cases[i].script(turn);
        conversation_.enqueue_turn(turn);
        device_->scripted_input = spoken_turn();
        // Compares the text of a RealtimeTranslationError, so whatever went wrong in the turn has
        // to surface as that type.
        EXPECT_EQ(quorvel::testing::error_message<RealtimeTranslationError>([&] { service->translate_voice("ru", "de"); }),
                  cases[i].message);
        expect_devices_released();
        // The failed turn's connection is closed; the next turn opened its own.
        EXPECT_EQ(conversation_.handshakes(), i + 1);
        // The server notices the closed socket on its own time, so the test polls for it instead
        // of checking once.
        EXPECT_TRUE(conversation_.wait_until([&] { return conversation_.session(i).ended; }));
    }
    // Nothing is queued for this turn, so the fake answers with its default successful one.
    device_->scripted_input = spoken_turn();
    EXPECT_EQ(service->translate_voice("ru", "de").translated_text, "Fake translation.");
    // A new connection is configured whole again: model, voice and formats with its first turn.
    const auto fresh = conversation_.session(cases.size()).of_type("session.update");
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_EQ(fresh[0]["session"]["model"], "gpt-realtime-test");
    EXPECT_EQ(fresh[0]["session"]["audio"]["output"]["voice"], "ash");
    // Six failed turns used connections 0 to 5; the successful one is connection 6, which makes
    // seven handshakes.
    EXPECT_EQ(conversation_.handshakes(), cases.size() + 1);
}

TEST_F(RealtimeTranslationServiceTest, ASilentTurnEndsAtItsLimitAndTheNextTurnReconnects) {
    // Only quiet blocks, so the fake never detects speech, no response is started and nothing but
    // the time limit can end the turn.
    device_->scripted_input = {pcm_block(10, 480), pcm_block(10, 480)};
    auto service = make_service();
    // The last argument is the turn's limit in seconds, and the same number appears in the
    // message.
    EXPECT_EQ(quorvel::testing::error_message<RealtimeTranslationTimeoutError>([&] { service->translate_voice("ru", "en", {}, {}, {}, 1); }),
              "Realtime-перевод не завершился за 1 секунд.");
    expect_devices_released();
    EXPECT_TRUE(conversation_.wait_until([&] { return conversation_.session(0).ended; }));

    device_->scripted_input = spoken_turn();
    EXPECT_EQ(service->translate_voice("ru", "en").translated_text, "Fake translation.");
    // A timed-out turn gives up its connection, as a failed one does, so that events still due for
    // it cannot reach the next turn.
    EXPECT_EQ(conversation_.handshakes(), 2u);
}

TEST_F(RealtimeTranslationServiceTest, ATurnKeepsItsOwnTranscriptionAndIgnoresALateOneOfAnEarlierTurn) {
    // The first turn's transcription follows its "response.done": the turn waits for it.
    FakeConversationTurn late;
    late.transcript = "Erste Frage";
    // Returning at "response.done" would leave the recognized text empty, so the turn has to go on
    // listening within its transcription wait.
    late.transcription_after_done = true;
    conversation_.enqueue_turn(late);
    FakeConversationTurn next;
    next.transcript = "Zweite Frage";
    conversation_.enqueue_turn(next);
    auto service = make_service();
    EXPECT_EQ(service->translate_voice("de", "ru").recognized_text, "Erste Frage");
    device_->scripted_input = spoken_turn();
    EXPECT_EQ(service->translate_voice("de", "ru").recognized_text, "Zweite Frage");
}

TEST_F(RealtimeTranslationServiceTest, ATranscriptionLaterThanTheWaitIsNotTakenByTheNextTurn) {
    // Set before make_service, which copies it into the limits.
    own_transcription_wait_ = std::chrono::milliseconds(50);
    FakeConversationTurn silent;
    silent.send_transcription = false;
    conversation_.enqueue_turn(silent);
    conversation_.enqueue_turn(silent);
    auto service = make_service();

    // Turn 1 gives up on its transcription; it comes only after the turn has returned.
    EXPECT_EQ(service->translate_voice("de", "ru").recognized_text, "");
    // A missing transcription is only a warning: the translation has already been played, so the
    // turn still succeeds with an empty recognized text.
    EXPECT_EQ(log_.count("Warning: Realtime API did not return the recognized text."), 1u);
    // The item_id ties this text to the first turn's speech. It arrives on the connection that the
    // second turn goes on to use, so only the id can tell the service that it is not the second
    // turn's own.
    conversation_.send(0, Json{{"type", "conversation.item.input_audio_transcription.completed"},
                               {"item_id", "item_in_1"},
                               {"content_index", 0},
                               {"transcript", "Erste Frage"}});

    // Turn 2 gets no transcription of its own: turn 1's must not become its text.
    device_->scripted_input = spoken_turn();
    EXPECT_EQ(service->translate_voice("de", "ru").recognized_text, "");
    EXPECT_EQ(log_.count("Recognized text: "), 0u);
    // Giving up on a transcription does not cost the connection, unlike a failed or timed-out
    // turn.
    EXPECT_EQ(conversation_.handshakes(), 1u);
}

TEST_F(RealtimeTranslationServiceTest, TurnsOfTwoThreadsRunOneAfterTheOther) {
    FakeConversationTurn held;
    held.hold_after_speech_stopped = true;
    conversation_.enqueue_turn(held);
    auto service = make_service();
    auto first = std::async(std::launch::async, [&] { return service->translate_voice("ru", "en"); });
    // The first turn is now known to be in progress and held by the fake, so the second call
    // starts while the service is busy.
    ASSERT_TRUE(log_.wait_for("Silence detected.", std::chrono::seconds(10)));
    auto second = std::async(std::launch::async, [&] { return service->translate_voice("en", "ru"); });
    // While the first turn is held, the second has configured nothing and opened no device.
    EXPECT_EQ(conversation_.session(0).count("session.update"), 1u);
    EXPECT_EQ(device_->inputs_opened, 1);
    conversation_.release();
    first.get();
    second.get();
    const auto updates = conversation_.session(0).of_type("session.update");
    ASSERT_EQ(updates.size(), 2u);
    // The second update carries the second caller's source language, which shows that the turns
    // ran in the order they were started.
    EXPECT_EQ(updates[1]["session"]["audio"]["input"]["transcription"]["language"], "en");
    EXPECT_EQ(device_->outputs_opened, 2);
    EXPECT_LE(device_->output->max_concurrent_writers.load(), 1);
}

TEST_F(RealtimeTranslationServiceTest, RefusesBadTurnsBeforeAnyDeviceOpens) {
    auto service = make_service();
    // A name and a code for the same language are refused, so the comparison is made after both
    // have been resolved, not on the strings as given.
    EXPECT_EQ(quorvel::testing::error_message<ValueError>([&] { service->translate_voice("Russian", "ru"); }),
              "Source and target languages must be different.");
    // Zero and negative limits are both refused up front instead of being treated as an immediate
    // timeout or as no limit.
    EXPECT_EQ(quorvel::testing::error_message<ValueError>([&] { service->translate_once("ru", "en", {}, 0.0); }),
              "Время ожидания должно быть больше нуля.");
    EXPECT_EQ(quorvel::testing::error_message<ValueError>([&] { service->translate_once("ru", "en", {}, -1.0); }),
              "Время ожидания должно быть больше нуля.");
    EXPECT_NE(quorvel::testing::error_message<ValueError>([&] { service->translate_voice("Klingon", "ru"); }).find("Klingon"),
              std::string::npos);
    EXPECT_EQ(device_->inputs_opened, 0);
    EXPECT_EQ(device_->outputs_opened, 0);
    // The arguments are checked before connecting as well, so a bad call costs no handshake.
    EXPECT_EQ(conversation_.handshakes(), 0u);
    EXPECT_EQ(quorvel::testing::error_message<ValueError>([] { RealtimeTranslationService(" \t "); }),
              "API-ключ OpenAI не передан в RealtimeTranslationService.");
}

TEST_F(RealtimeTranslationServiceTest, ClosesOnceAndRefusesEverythingAfterwards) {
    auto service = make_service();
    service->connect();
    // Connecting again while connected does nothing, which the single handshake below confirms.
    service->connect();
    EXPECT_TRUE(service->is_connected());
    EXPECT_EQ(conversation_.handshakes(), 1u);

    service->close();
    EXPECT_TRUE(service->is_closed());
    EXPECT_FALSE(service->is_connected());
    EXPECT_TRUE(conversation_.wait_until([&] { return conversation_.session(0).ended; }));
    // Closing again, disconnecting and the exit hook must all be harmless on a closed service.
    service->close();
    service->disconnect();
    RealtimeTranslationService::close_open_services();
    EXPECT_EQ(log_.count("Realtime connection established."), 1u);

    // Closing is final: both ways of opening a connection are refused with the same error, and no
    // new handshake or device follows.
    for (const auto& action : std::vector<std::function<void()>>{[&] { service->connect(); },
                                                                  [&] { service->translate_voice("ru", "en"); }}) {
        EXPECT_EQ(quorvel::testing::error_message<StateError>(action),
                  "Нельзя подключить закрытый RealtimeTranslationService.");
    }
    EXPECT_EQ(conversation_.handshakes(), 1u);
    EXPECT_EQ(device_->inputs_opened, 0);
}

TEST_F(RealtimeTranslationServiceTest, TheExitHookClosesAServiceStillOpenAndCloseEndsARunningTurn) {
    auto hooked = make_service();
    hooked->connect();
    // The static call is given no service, so it has to find the open one by itself.
    RealtimeTranslationService::close_open_services();
    EXPECT_TRUE(hooked->is_closed());
    EXPECT_TRUE(conversation_.wait_until([&] { return conversation_.session(0).ended; }));
    hooked->close();  // the console's own close afterwards does nothing more

    FakeConversationTurn held;
    held.hold_after_speech_stopped = true;
    conversation_.enqueue_turn(held);
    auto service = make_service();
    auto turn = std::async(std::launch::async, [&] { return service->translate_voice("ru", "en"); });
    ASSERT_TRUE(log_.wait_for("Silence detected.", std::chrono::seconds(10)));
    // The fake is never released here, so closing from this thread is what has to wake and end the
    // blocked turn.
    service->close();
    // A turn interrupted by closing reports a different text from a call made after closing, so
    // the two situations can be told apart.
    EXPECT_EQ(quorvel::testing::error_message<StateError>([&] { turn.get(); }), "RealtimeTranslationService уже закрыт.");
    expect_devices_released();
    // Index 1, because the first service's connection was index 0.
    EXPECT_TRUE(conversation_.wait_until([&] { return conversation_.session(1).ended; }));
}

TEST_F(RealtimeTranslationServiceTest, AConnectionThatCannotOpenFailsConnectAndTheServiceStaysUsable) {
    // Built directly because make_service would pass the valid key.
    auto service = std::make_unique<RealtimeTranslationService>("sk-wrong-key-000000000", "gpt-realtime-test", "ash", device_);
    const std::string message =
        quorvel::testing::error_message<infrastructure::openai::OpenAIStatusError>([&] { service->connect(); });
    // The rejected key must not be repeated in the error, where it could end up in logs.
    EXPECT_EQ(message.find("sk-wrong-key-000000000"), std::string::npos) << message;
    // Searching backwards from position 0 can match only at the very start, so this says that the
    // message does not begin with "<".
    EXPECT_EQ(message.rfind("<", 0), std::string::npos) << message;
    EXPECT_FALSE(service->is_connected());
    // A failed attempt leaves the service unconnected but not closed, so a later connect is not
    // refused.
    EXPECT_FALSE(service->is_closed());
}

TEST_F(RealtimeTranslationServiceTest, AServiceThatNeverAnswersTheHandshakeFailsAtTheConnectionLimit) {
    // A listener that takes the connection and says nothing.
    quorvel::testing::LoopbackTcpListener silent;
    // Replaces the address set by the fixture, before the service is built.
    env_.set("OPENAI_BASE_URL", "http://127.0.0.1:" + std::to_string(silent.port()) + "/v1");
    RealtimeTranslationServiceLimits limits;
    // Keeps the test short; the one second also appears in the expected message.
    limits.connection_timeout = std::chrono::milliseconds(1'000);
    auto service = make_service(limits);
    EXPECT_EQ(quorvel::testing::error_message<RealtimeTranslationTimeoutError>([&] { service->connect(); }),
              "Не удалось подключиться к OpenAI Realtime API за 1 секунд.");
    EXPECT_FALSE(service->is_connected());
    // A turn meets the same limit on its way in and opens no device.
    EXPECT_EQ(quorvel::testing::error_message<RealtimeTranslationTimeoutError>([&] { service->translate_voice("ru", "en"); }),
              "Не удалось подключиться к OpenAI Realtime API за 1 секунд.");
    EXPECT_EQ(device_->inputs_opened, 0);
}

TEST_F(RealtimeTranslationServiceTest, TheFactoryBuildsAConnectedServiceOnlyWithAKey) {
    TranslationServiceDependencies dependencies;
    dependencies.audio_device = device_;
    dependencies.realtime_model = "gpt-realtime-factory";
    // An absent key and one made only of blanks are treated alike, and neither gets as far as a
    // handshake.
    for (const std::optional<std::string>& key : {std::optional<std::string>(), std::optional<std::string>("   ")}) {
        dependencies.api_key = key;
        EXPECT_EQ(quorvel::testing::error_message<ValueError>([&] { TranslationServiceFactory::create("realtime", dependencies); }),
                  "Для режима Realtime не передан API-ключ OpenAI.");
    }
    EXPECT_EQ(conversation_.handshakes(), 0u);

    // The blanks around the key must be trimmed: the Authorization header checked below holds the
    // bare key.
    dependencies.api_key = "  " + fake_.api_key() + "  ";
    // "real-time" is accepted as another spelling of the "realtime" used above. The service comes
    // back already connected, so the handshake is counted without calling connect.
    const auto service = TranslationServiceFactory::create("real-time", dependencies);
    const auto realtime = std::dynamic_pointer_cast<RealtimeTranslationService>(service);
    ASSERT_TRUE(realtime);
    EXPECT_TRUE(realtime->is_connected());
    ASSERT_EQ(conversation_.handshakes(), 1u);
    EXPECT_EQ(conversation_.session(0).model, "gpt-realtime-factory");
    EXPECT_EQ(conversation_.session(0).header("Authorization"), "Bearer " + fake_.api_key());

    auto call = std::make_shared<domain::CallSession>(domain::CallSessionFields{
        .profile = domain::UserProfile::create("Анна", "ru", "de"),
        .conversation = std::make_shared<domain::ConversationSession>(domain::TranslationMode::REALTIME)});
    // The classic processor needs a VoiceTranslationService, so a realtime service is refused by
    // type, even in a call whose conversation is in realtime mode.
    EXPECT_EQ(quorvel::testing::error_message<TypeError>([&] { AudioTurnFactory().create_classic_processor(call, service); }),
              "translation_service must be an instance of VoiceTranslationService.");

    // Through the engine factory, the settings' model and voice are used and the service is connected.
    SpeechRecognitionSettings recognition;
    recognition.realtime_model = "live-transcribe-settings";
    const AppSettings settings(fake_.api_key(), {}, {}, recognition, {}, RealtimeSettings{"gpt-realtime-settings", "verse"});
    const auto built = std::dynamic_pointer_cast<RealtimeTranslationService>(
        TranslationFactory(settings, device_).create("realtime", nullptr, nullptr, nullptr, nullptr));
    ASSERT_TRUE(built);
    EXPECT_EQ(built->voice(), "verse");
    EXPECT_EQ(built->transcription_model(), "live-transcribe-settings");
    // The second handshake belongs to this service; the one from the first factory is session 0.
    ASSERT_EQ(conversation_.handshakes(), 2u);
    EXPECT_EQ(conversation_.session(1).model, "gpt-realtime-settings");

    // A connection that fails hands out nothing.
    dependencies.api_key = "sk-wrong-key-000000000";
    // The connection error leaves the factory as an exception, so the caller never holds a service
    // that is not connected.
    EXPECT_THROW(TranslationServiceFactory::create("realtime", dependencies), infrastructure::openai::OpenAIStatusError);
}

}  // namespace
}  // namespace quorvel::engine
