// The fake OpenAI service as a program of its own, run the way a benchmark or a manual session
// runs it: a scenario file shapes its answers.

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "backend/realtime/realtime_translation_session.hpp"
#include "engine/ai/ai_client.hpp"
#include "engine/audio/speech_recognizer.hpp"
#include "infrastructure/openai/speech_synthesis.hpp"
#include "tests/support/fake_openai_server.hpp"
#include "infrastructure/openai/openai_errors.hpp"
#include "tests/support/event_loop_thread.hpp"
#include "tests/support/fake_openai_process.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace quorvel::backend {
namespace {

using namespace std::chrono_literals;

// Runs the service as a separate process and points the ordinary clients at it through the
// environment. Each scripted section of the scenario is then checked through the client that uses
// it: text, transcription, speech and realtime.
TEST(FakeOpenAIProgramTest, ServesTheScenarioGivenOnItsCommandLine) {
    testing::TempDir dir;
    const auto scenario = dir.path() / "scenario.json";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the program starts and reads it.
    std::ofstream(scenario) << R"({"api_key": "program-key", "responses": {"text": "Scripted answer."},
                                   "transcriptions": {"text": "Scripted words."},
                                   "speech": {"seconds": 0.2, "piece_bytes": 1000},
                                   "realtime": {"send_updated": false}})";
    testing::FakeOpenAIProcess program(dir.path(), {"--scenario", scenario.string()});
    program.start();
    const std::string base_url = program.base_url();
    testing::ScopedEnv env;
    // The address is asked for only after start, and the variable is set before the first client
    // is made.
    env.set("OPENAI_BASE_URL", base_url);

    EXPECT_EQ(engine::AIClient("program-key").translate("Привет", "Russian", "English"), "Scripted answer.");
    // This is not playable audio. The transcription is scripted, so the file only has to exist and
    // be sent.
    std::ofstream(dir.path() / "turn.wav") << "RIFF....WAVE";
    EXPECT_EQ(engine::SpeechRecognizer("program-key").transcribe(dir.path() / "turn.wav", "en"), "Scripted words.");
    std::size_t speech_bytes = 0;
    const infrastructure::openai::OpenAIHttpClient client("program-key");
    // The callback returns true to ask for the next piece. The pieces are only counted, since
    // their sizes do not matter, just the total.
    EXPECT_TRUE(infrastructure::openai::stream_speech(client, {"tts", "coral", "Hi", std::nullopt, "pcm"},
                                                      [&](std::string_view piece) {
                                                          speech_bytes += piece.size();
                                                          return true;
                                                      }));
    // The scenario's 0.2 seconds must come out as twice the default speech, which shows that the
    // setting reached the program.
    EXPECT_EQ(speech_bytes, 2u * testing::FakeOpenAIServer::default_speech().size());
    // The default speech model's realtime sessions answer the same tone.
    speech_bytes = 0;
    EXPECT_TRUE(infrastructure::openai::stream_speech(
        client, {"gpt-realtime-2.1-mini", "coral", "Hi", std::nullopt, "pcm"}, [&](std::string_view piece) {
            speech_bytes += piece.size();
            return true;
        }));
    EXPECT_EQ(speech_bytes, 2u * testing::FakeOpenAIServer::default_speech().size());

    // The scenario withholds the confirmation of the session's language.
    testing::EventLoopThread loop;
    RealtimeTranslationSessionOptions o;
    o.api_key = "program-key";
    o.target_language_code = "en";
    // Kept short because the confirmation never comes and the test has to sit the whole timeout
    // out.
    o.ready_timeout = 200ms;
    std::unique_ptr<RealtimeTranslationSession> session;
    // The session is created, connected and destroyed on the loop thread that owns its context.
    loop.call([&] { session = std::make_unique<RealtimeTranslationSession>(loop.context(), o); });
    // Shared, so that the callback stays copyable and the promise stays alive even if the
    // assertion below ends the test early.
    auto done = std::make_shared<std::promise<std::exception_ptr>>();
    auto outcome = done->get_future();
    loop.call([&] { session->connect([done](std::exception_ptr e) { done->set_value(e); }); });
    // The 30 seconds only guard against a hang; the session's own 200 ms limit should end the
    // connect long before.
    ASSERT_EQ(outcome.wait_for(30s), std::future_status::ready);
    EXPECT_THROW(std::rethrow_exception(outcome.get()), infrastructure::openai::OpenAITimeoutError);
    // Destroyed explicitly on the loop, because leaving it to the end of the scope would destroy
    // it on the test thread.
    loop.call([&] { session.reset(); });

    program.stop();
    EXPECT_FALSE(program.running());
}

}  // namespace
}  // namespace quorvel::backend
