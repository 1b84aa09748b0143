// A check against the real Realtime API on a machine with a microphone and a speaker; disabled by
// default because no CI machine has either, nor a key. Run it by hand (README: "Checking the
// realtime translation by hand"):
//   OPENAI_API_KEY=... build/test/tests/engine/engine_tests --gtest_also_run_disabled_tests \
//       --gtest_filter='ManualRealtimeService.*'

#include <gtest/gtest.h>

#include <cstdlib>

#include "engine/realtime/realtime_translation_service.hpp"

namespace quorvel::engine {
namespace {

TEST(ManualRealtimeService, DISABLED_TranslatesTwoSpokenTurnsOverOneConnection) {
    const char* key = std::getenv("OPENAI_API_KEY");
    ASSERT_TRUE(key != nullptr && *key != '\0') << "set OPENAI_API_KEY to run this check";
    RealtimeTranslationService service(key);
    service.connect();
    // Turn 1: say a short Russian sentence after "Start speaking..." and hear it in English.
    const TranslationResult first = service.translate_voice("ru", "en");
    EXPECT_FALSE(first.recognized_text.empty());
    EXPECT_GT(first.audio_playback_duration_seconds, 0.0);
    // Turn 2: answer in English and hear it in Russian, over the same connection.
    const TranslationResult second =
        service.translate_voice("en", "ru", {ContextRecord{{"original", first.recognized_text}, {"translated", first.translated_text}}});
    EXPECT_FALSE(second.recognized_text.empty());
    EXPECT_GT(second.audio_playback_duration_seconds, 0.0);
    service.close();
}

}  // namespace
}  // namespace quorvel::engine
