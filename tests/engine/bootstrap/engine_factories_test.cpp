/*
 * Checks that the bootstrap factories turn application settings into separate, correctly wired
 * objects. The first test compares what repeated calls return and reads the configured values
 * back. The second chains the factories: audio services and an AI translator go into a translation
 * service, which joins a call in a turn processor that handles one WAV file. Both begin with a
 * ClassicPipeline, because its constructor sets OPENAI_BASE_URL to the fake server and it supplies
 * the in-memory sound device.
 */
#include <gtest/gtest.h>

#include "domain/call/call_session.hpp"
#include "engine/audio/wav_file.hpp"
#include "engine/bootstrap/ai_factory.hpp"
#include "engine/bootstrap/audio_factory.hpp"
#include "engine/bootstrap/audio_turn_factory.hpp"
#include "engine/bootstrap/translation_factory.hpp"
#include "engine/core/classic_audio_turn_translator.hpp"
#include "tests/engine/classic_pipeline.hpp"
#include "tests/support/error_message.hpp"

namespace quorvel::engine {
namespace {

using quorvel::testing::ClassicPipeline;

// The values differ from the ones ClassicPipeline gives its own parts (16000 Hz, one channel,
// "stt-test", "tts-test", "coral"), so a matching assertion shows that the factory read these
// settings.
AppSettings settings(const std::string& key) {
    return AppSettings(key, AISettings{"text-model"}, AudioSettings{.sample_rate = 8000, .channels = 2},
                       SpeechRecognitionSettings{"stt-model"}, VoiceSynthesisSettings{"tts-model", "ash"});
}

// A voice translation service that is not the Classic one.
class OtherService final : public BaseTranslationService {
public:
    TranslationResult translate_voice(const std::string&, const std::string&, const TranslationContext&,
                                      const std::optional<std::string>&, const std::optional<std::string>&, int) override {
        // An empty result is enough: the test that uses this class is about its type, not its
        // translation.
        return {};
    }
};

TEST(EngineFactoriesTest, BuildNewObjectsFromTheSettingsOnEveryCall) {
    ClassicPipeline p;
    const AppSettings s = settings(p.fake.api_key());
    const AudioFactory audio(s, p.device);
    const AudioServices first = audio.create_services();
    const AudioServices second = audio.create_services();
    // These compare shared pointers, so they test identity. Both service sets stay alive here,
    // which keeps a freed address from being reused and mistaken for a shared object.
    EXPECT_NE(first.recorder(), second.recorder());
    EXPECT_NE(first.speech_recognizer(), second.speech_recognizer());
    EXPECT_NE(first.voice_synthesizer(), second.voice_synthesizer());
    EXPECT_EQ(first.recorder()->sample_rate(), 8000);
    EXPECT_EQ(first.recorder()->channels(), 2);
    EXPECT_EQ(first.recorder()->device(), p.device);
    EXPECT_EQ(first.speech_recognizer()->model(), "stt-model");
    EXPECT_EQ(first.voice_synthesizer()->model(), "tts-model");
    EXPECT_EQ(first.voice_synthesizer()->voice(), "ash");
    EXPECT_NE(audio.create_audio_recorder(), audio.create_audio_recorder());

    const AIFactory ai(s);
    const auto client = ai.create_ai_client();
    EXPECT_EQ(client->model(), "text-model");
    EXPECT_NE(client, ai.create_ai_client());
    const auto translator = ai.create_translator(client);
    // The translator has to keep the client it was handed rather than make another from the
    // settings.
    EXPECT_EQ(translator->ai_client(), client);
    EXPECT_NE(translator, ai.create_translator(client));

    const TranslationFactory translation(s);
    const auto service = translation.create("classic", first.recorder(), first.speech_recognizer(), translator,
                                            first.voice_synthesizer());
    // The factory's result is narrowed to the Classic service to reach its getters. The assertion
    // after it is fatal because a null pointer would be dereferenced next.
    const auto classic = std::dynamic_pointer_cast<VoiceTranslationService>(service);
    ASSERT_TRUE(classic);
    EXPECT_EQ(classic->audio_recorder(), first.recorder());
    EXPECT_EQ(classic->translator(), translator);
    // The mode is given as an enum value here and as text above; both forms are accepted, and each
    // call builds a new service.
    EXPECT_NE(service, translation.create(domain::TranslationMode::CLASSIC, first.recorder(), first.speech_recognizer(),
                                          translator, first.voice_synthesizer()));
    // Two dependencies are null at once, and the message must name both, in this order, rather
    // than stop at the first.
    EXPECT_EQ(quorvel::testing::error_message<ValueError>(
                  [&] { translation.create("classic", first.recorder(), nullptr, translator, nullptr); }),
              "Для режима Classic не переданы обязательные зависимости: speech_recognizer, voice_synthesizer.");
}

TEST(EngineFactoriesTest, TheClassicProcessorTranslatesATurnOfItsCall) {
    ClassicPipeline p;
    const AppSettings s = settings(p.fake.api_key());
    const AudioServices audio = AudioFactory(s, p.device).create_services();
    const AIFactory ai(s);
    const auto service = TranslationFactory(s).create("classic", audio.recorder(), audio.speech_recognizer(),
                                                      ai.create_translator(ai.create_ai_client()), audio.voice_synthesizer());

    auto call = std::make_shared<domain::CallSession>(domain::CallSessionFields{
        .profile = domain::UserProfile::create("Анна", "ru", "de"),
        .conversation = std::make_shared<domain::ConversationSession>(domain::TranslationMode::CLASSIC)});
    auto speaker = domain::CallParticipant::create("operator", "Анна", "ru");
    auto listener = domain::CallParticipant::create("client", "Hans", "de");
    // The loop copies shared pointers, not participants, so the registered objects are the same
    // ones that connect here and whose ids are compared later.
    for (const auto& participant : {speaker, listener}) {
        call->participant_manager()->register_participant(participant);
        participant->connect();
    }
    call->start_connecting();
    call->mark_connected();
    call->activate();

    const AudioTurnFactory factory;
    const auto processor = factory.create_classic_processor(call, service);
    EXPECT_EQ(processor->routing_service()->call_session(), call);
    const auto translator = std::dynamic_pointer_cast<ClassicAudioTurnTranslator>(processor->translator());
    ASSERT_TRUE(translator);
    EXPECT_EQ(translator->translation_service(), service);
    EXPECT_NE(processor, factory.create_classic_processor(call, service));

    // The file must exist before processing, since the turn carries only its path. Read as 16-bit
    // mono, 640 bytes are 320 samples, or 20 ms at 16000 Hz.
    write_wav(p.directory() / "turn.wav", WavAudio{16000, 1, std::string(640, '\x02')});
    const auto result = processor->process(application::IncomingAudioTurn(
        speaker->participant_id(), (p.directory() / "turn.wav").string(), Json{{"transport", "websocket"}}));
    // No reply was queued, so the fake answers with its default transcription.
    EXPECT_EQ(result.recognized_text(), quorvel::testing::FakeOpenAIServer::DEFAULT_TRANSCRIPTION);
    // One translation for two participants: the listener gets it and the speaker does not. The
    // check is fatal because element 0 is read next.
    ASSERT_EQ(result.translations_count(), 1u);
    EXPECT_EQ(result.translations()[0].participant_id(), listener->participant_id());
    EXPECT_EQ(result.translations()[0].target_language_code(), "de");

    // OtherService shares the base class, so the call compiles and the refusal has to come at run
    // time.
    EXPECT_EQ(quorvel::testing::error_message<TypeError>(
                  [&] { factory.create_classic_processor(call, std::make_shared<OtherService>()); }),
              "translation_service must be an instance of VoiceTranslationService.");
}

}  // namespace
}  // namespace quorvel::engine
