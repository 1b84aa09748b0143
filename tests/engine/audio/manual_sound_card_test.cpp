// A check on a machine with a real microphone and speaker; disabled by default because no CI
// machine has either. Run it by hand (README: "Checking the sound card"):
//   build/test/tests/engine/engine_tests --gtest_also_run_disabled_tests --gtest_filter='ManualSoundCard.*'

#include <gtest/gtest.h>

#include "engine/audio/audio_recorder.hpp"
#include "engine/audio/voice_synthesizer.hpp"
#include "engine/audio/wav_file.hpp"
#include "tests/support/fake_openai_server.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace quorvel::engine {
namespace {

TEST(ManualSoundCard, DISABLED_RecordsOnePhraseAndPlaysOneSecondOfTone) {
    testing::TempDir dir;
    // Speak one sentence within 7 seconds of "Listening. Start speaking..." and then stay quiet.
    const AudioRecorder recorder;
    const auto wav = read_wav(recorder.record_until_silence(dir.path() / "phrase.wav"));
    EXPECT_GT(wav.frames(), 8u * 480u);

    // Expect to hear one second of a 440 Hz tone.
    testing::FakeOpenAIServer fake;
    testing::ScopedEnv env;
    env.set("OPENAI_BASE_URL", fake.base_url());
    std::string second;
    for (int i = 0; i < 10; ++i) second += testing::FakeOpenAIServer::default_speech();
    fake.enqueue_reply("/audio/speech", testing::FakeHttpReply::speech(second, {4000}));
    const VoiceSynthesizer voice(fake.api_key());
    const auto spoken = voice.speak("tone", dir.path() / "tone.pcm", "English");
    EXPECT_GE(spoken.total_duration_seconds, 0.9);
}

}  // namespace
}  // namespace quorvel::engine
