/*
 * Runs whole voice turns through VoiceTranslationService and checks its results, its printed
 * report and the way it stops on errors. A turn records, recognises, translates and speaks in that
 * order, and the fake server's request log shows how far it got. Time comes from the pipeline's
 * clock, which the first test moves by hand inside the server's replies. The last test covers the
 * factory, which chooses a service by mode and refuses when something that mode needs is absent.
 */
#include "engine/core/voice_translation_service.hpp"

#include <gtest/gtest.h>

#include "engine/core/translation_service_factory.hpp"
#include "tests/engine/classic_pipeline.hpp"
#include "tests/support/error_message.hpp"
#include "tests/support/log_capture.hpp"

namespace quorvel::engine {
namespace {

using quorvel::testing::ClassicPipeline;
using quorvel::testing::FakeHttpReply;
using quorvel::testing::FakeHttpRequest;

class VoiceTranslationServiceTest : public ::testing::Test {
protected:
    std::shared_ptr<VoiceTranslationService> service(std::shared_ptr<SpeechRecognizer> recognizer = nullptr) {
        // A null recognizer means the pipeline's own, which goes through the fake server; tests
        // pass a scripted one to control the exact text the service receives.
        return std::make_shared<VoiceTranslationService>(p_.recorder(), recognizer ? recognizer : p_.recognizer(),
                                                         p_.translator(), p_.synthesizer(), p_.clock);
    }

    ClassicPipeline p_;
};

TEST_F(VoiceTranslationServiceTest, RunsTheFourStepsAndReportsTheirTimes) {
    // Each step of the fake service moves the clock by its own amount, so every figure is exact.
    p_.fake.on("POST", "/audio/transcriptions", [&](const FakeHttpRequest&) {
        // The steps take 1.25, 2.0 and 0.5 seconds, 3.75 in all. These fractions have exact binary
        // forms, so the sums carry no rounding error.
        p_.clock.advance(1.25);
        return FakeHttpReply::transcription("  Добрый день  ");
    });
    p_.fake.on("POST", "/responses", [&](const FakeHttpRequest&) {
        p_.clock.advance(2.0);
        return FakeHttpReply::text_response(" Good afternoon ");
    });
    p_.fake.on("POST", "/audio/speech", [&](const FakeHttpRequest&) {
        p_.clock.advance(0.5);
        return FakeHttpReply::speech(quorvel::testing::FakeOpenAIServer::default_speech(), {1000});
    });
    const TranslationContext context{ContextRecord{{"original", "Алло"}, {"translated", "Hello"}}};
    quorvel::testing::LogCapture log;
    // The source is given as a native name and the target as a code; both forms must resolve to
    // the same kind of language.
    const TranslationResult result =
        service()->translate_voice("Русский", "en", context, "rec/operator.wav", "out/translated.pcm", 9);

    EXPECT_EQ(result.recognized_text, "Добрый день");
    EXPECT_EQ(result.translated_text, "Good afternoon");
    // The listener waited for recognition, translation and the synthesiser's first audio.
    EXPECT_DOUBLE_EQ(result.first_audio_delay_seconds, 3.75);
    // The total equals the delay to the first audio because neither recording nor playback moves
    // this clock; with a real device they would differ.
    EXPECT_DOUBLE_EQ(result.total_duration_seconds, 3.75);
    EXPECT_EQ(result.speech_duration_seconds, 0.0);
    EXPECT_EQ(result.post_speech_latency_seconds, 0.0);
    EXPECT_EQ(result.audio_playback_duration_seconds, 0.0);

    const auto lines = log.lines();
    const auto report = std::find(lines.begin(), lines.end(), "Voice pipeline performance:");
    // These two assertions must stop the test on failure: without them the next line could step
    // outside the vector.
    ASSERT_NE(report, lines.end());
    ASSERT_GE(report - lines.begin(), 1);
    EXPECT_EQ(*(report - 1), "");
    const std::vector<std::string> expected{
        "Automatic recording:   0.00 seconds", "Recognition:           1.25 seconds",
        "Translation:           2.00 seconds", "TTS first audio:       0.50 seconds",
        "Time to first audio:   3.75 seconds", "Voice stream total:    0.50 seconds",
        "Speech method total:   0.50 seconds", "Processing total:      3.75 seconds",
        "End-to-end total:      3.75 seconds", ""};
    // The title, nine figures and a closing blank line make 11, so nothing may be printed after
    // the report.
    ASSERT_EQ(lines.end() - report, 11);
    EXPECT_EQ(std::vector<std::string>(report + 1, lines.end()), expected);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Recognized text: Добрый день"), lines.end());

    // The recording went where asked, with the given limit, and was uploaded from there.
    EXPECT_TRUE(std::filesystem::exists(p_.directory() / "rec" / "operator.wav"));
    EXPECT_EQ(p_.requests_to("/audio/transcriptions").at(0).multipart().at(1).file_name, "operator.wav");
    // The recogniser receives the code "ru", although the caller passed the language by name.
    EXPECT_EQ(p_.requests_to("/audio/transcriptions").at(0).multipart().at(2).body, "ru");
    // English names reach the translator, and the context passes unchanged.
    const Json translation = p_.requests_to("/responses").at(0).json();
    EXPECT_NE(translation["instructions"].get<std::string>().find("с языка Russian на язык English"), std::string::npos);
    EXPECT_NE(translation["input"].get<std::string>().find("Оригинал: Алло\nПеревод: Hello"), std::string::npos);
    EXPECT_EQ(p_.requests_to("/audio/speech").at(0).json()["input"], "Good afternoon");
    EXPECT_TRUE(std::filesystem::exists(p_.directory() / "out" / "translated.pcm"));
}

TEST_F(VoiceTranslationServiceTest, UsesTheDefaultPathsUnderTheWorkingDirectory) {
    // With no context and no paths given, the recording and the speech must land in the two
    // default files, found here through the pipeline's directory.
    service()->translate_voice("de", "pl");
    EXPECT_TRUE(std::filesystem::exists(p_.directory() / "temp" / "operator_voice.wav"));
    EXPECT_TRUE(std::filesystem::exists(p_.directory() / "temp" / "translated_voice.pcm"));
}

TEST_F(VoiceTranslationServiceTest, RefusesBadLanguagesBeforeTheMicrophoneOpens) {
    // The two values differ as text but name one language, so they have to be compared after
    // lookup, not as given.
    EXPECT_EQ(quorvel::testing::error_message<ValueError>([&] { service()->translate_voice("Русский", "ru"); }),
              "Source and target languages must be different.");
    // Searching backwards from position 0 can match only at the start, so this tests the beginning
    // of the message and leaves the rest open.
    EXPECT_EQ(quorvel::testing::error_message<ValueError>([&] { service()->translate_voice("Klingon", "ru"); }).rfind(
                  "Не удалось определить язык по значению ", 0),
              0u);
    EXPECT_EQ(p_.device->inputs_opened, 0);
    EXPECT_EQ(p_.fake.request_count(), 0u);
}

TEST_F(VoiceTranslationServiceTest, ABlankRecognitionEndsTheTurnBeforeTranslation) {
    // The scripted recogniser hands over whitespace as it is, so the service itself has to notice
    // that nothing was said.
    auto blank = std::make_shared<quorvel::testing::ScriptedRecognizer>(p_.fake.api_key(), " \n ");
    EXPECT_EQ(quorvel::testing::error_message<ValueError>([&] { service(blank)->translate_voice("ru", "en"); }),
              "Speech recognizer returned empty text.");
    EXPECT_TRUE(p_.requests_to("/responses").empty());
    EXPECT_TRUE(p_.requests_to("/audio/speech").empty());
    EXPECT_EQ(p_.device->outputs_opened, 0);
}

TEST_F(VoiceTranslationServiceTest, PrintsTheRecognisedTextAsGivenAndUsesItTrimmed) {
    auto padded = std::make_shared<quorvel::testing::ScriptedRecognizer>(p_.fake.api_key(), "  Hallo  ");
    quorvel::testing::LogCapture log;
    EXPECT_EQ(service(padded)->translate_voice("de", "en").recognized_text, "Hallo");
    // Three spaces follow the colon, one from the label and two from the text: the line is printed
    // before trimming, while the result and the translation request hold the trimmed word.
    EXPECT_EQ(log.count("Recognized text:   Hallo  "), 1u);
    EXPECT_EQ(p_.requests_to("/responses").at(0).json()["input"], "Текущая фраза для перевода:\nHallo");
}

TEST_F(VoiceTranslationServiceTest, StepFailuresPassUnchangedAndPrintNoReport) {
    // Recognition works here and the translator gets a blank answer, so its own error must reach
    // the caller and the report, which needs every step finished, must not appear.
    p_.fake.enqueue_reply("/responses", FakeHttpReply::text_response("   "));
    quorvel::testing::LogCapture log;
    EXPECT_EQ(quorvel::testing::error_message<ValueError>([&] { service()->translate_voice("ru", "en"); }),
              "AI-модель вернула пустой ответ.");
    EXPECT_EQ(log.count("Voice pipeline performance:"), 0u);

    // The speech still in the script has to go first, or the recorder would hear it. One quiet
    // block then leads to the recorder's timeout, which must keep its own type.
    p_.device->scripted_input.clear();
    p_.device->scripted_input.push_back(quorvel::testing::pcm_block(10));
    EXPECT_EQ(quorvel::testing::error_message<RecordingTimeoutError>([&] { service()->translate_voice("ru", "en"); }),
              "Речь не была обнаружена. Попробуй говорить ближе к микрофону.");
}

TEST_F(VoiceTranslationServiceTest, ClosingChangesNothing) {
    auto s = service();
    // Closing twice and then disconnecting must neither fail nor make the service unusable: the
    // translation after it still succeeds.
    s->connect();
    s->close();
    s->close();
    s->disconnect();
    EXPECT_EQ(s->translate_voice("ru", "en").translated_text, "Fake translation.");
}

TEST_F(VoiceTranslationServiceTest, TheFactoryPicksTheServiceOfTheMode) {
    TranslationServiceDependencies all{p_.recorder(), p_.recognizer(), p_.translator(), p_.synthesizer()};
    for (const char* mode : {"classic", " Standard ", "классический"}) {
        EXPECT_TRUE(std::dynamic_pointer_cast<VoiceTranslationService>(TranslationServiceFactory::create(mode, all))) << mode;
    }
    TranslationServiceDependencies partial{p_.recorder(), p_.recognizer(), nullptr, nullptr};
    // The message names just the missing parts, here two; with no dependencies at all it lists all
    // four in order.
    EXPECT_EQ(quorvel::testing::error_message<ValueError>([&] { TranslationServiceFactory::create("classic", partial); }),
              "Для режима Classic не переданы обязательные зависимости: translator, voice_synthesizer.");
    TranslationServiceDependencies none;
    EXPECT_EQ(quorvel::testing::error_message<ValueError>(
                  [&] { TranslationServiceFactory::create(domain::TranslationMode::CLASSIC, none); }),
              "Для режима Classic не переданы обязательные зависимости: audio_recorder, speech_recognizer, translator, "
              "voice_synthesizer.");

    // An absent key and one of pure whitespace count alike as missing. Each pass copies the full
    // set, so the key is the one thing that can cause the refusal.
    for (const std::optional<std::string>& key : {std::optional<std::string>(), std::optional<std::string>(" \t ")}) {
        TranslationServiceDependencies realtime = all;
        realtime.api_key = key;
        EXPECT_EQ(quorvel::testing::error_message<ValueError>([&] { TranslationServiceFactory::create("real-time", realtime); }),
                  "Для режима Realtime не передан API-ключ OpenAI.");
    }
    // "ai_live" is a known mode that the factory cannot build, whereas "telepathy" below is no
    // mode at all; callers can tell the two apart by error type.
    EXPECT_EQ(quorvel::testing::error_message<TranslationServiceError>([&] { TranslationServiceFactory::create("ai_live", all); }),
              "Не удалось создать сервис перевода для режима <TranslationMode.AI_LIVE: 'ai_live'>.");
    EXPECT_THROW(TranslationServiceFactory::create("telepathy", all), ValueError);
    EXPECT_EQ(p_.fake.realtime_session_count(), 0u);
}

}  // namespace
}  // namespace quorvel::engine
