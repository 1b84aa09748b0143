/*
 * Gathers the given audio and translation objects together with values from the settings into one
 * dependency set, and passes it with the mode to TranslationServiceFactory, which returns the
 * service. The text form of the mode is parsed and then takes the same path.
 */
#include "engine/bootstrap/translation_factory.hpp"

namespace quorvel::engine {

std::shared_ptr<BaseTranslationService> TranslationFactory::create(domain::TranslationMode translation_mode,
                                                                   std::shared_ptr<AudioRecorder> audio_recorder,
                                                                   std::shared_ptr<SpeechRecognizer> speech_recognizer,
                                                                   std::shared_ptr<Translator> translator,
                                                                   std::shared_ptr<VoiceSynthesizer> voice_synthesizer) const {
    // The set is filled the same way for both modes and nothing is checked here, so null objects
    // are passed on as they are.
    TranslationServiceDependencies dependencies;
    dependencies.audio_recorder = std::move(audio_recorder);
    dependencies.speech_recognizer = std::move(speech_recognizer);
    dependencies.translator = std::move(translator);
    dependencies.voice_synthesizer = std::move(voice_synthesizer);
    dependencies.api_key = settings_.api_key();
    dependencies.realtime_model = settings_.realtime().model;
    dependencies.realtime_voice = settings_.realtime().voice;
    // This model comes from the speech recognition settings, unlike the model and voice above,
    // which come from the realtime ones.
    dependencies.realtime_transcription_model = settings_.speech_recognition().realtime_model;
    // The device is copied, not moved, so the factory keeps its own reference and can create
    // further services on the same device.
    dependencies.audio_device = device_;
    return TranslationServiceFactory::create(translation_mode, dependencies);
}

std::shared_ptr<BaseTranslationService> TranslationFactory::create(std::string_view translation_mode,
                                                                   std::shared_ptr<AudioRecorder> audio_recorder,
                                                                   std::shared_ptr<SpeechRecognizer> speech_recognizer,
                                                                   std::shared_ptr<Translator> translator,
                                                                   std::shared_ptr<VoiceSynthesizer> voice_synthesizer) const {
    return create(domain::TranslationMode::from_value(translation_mode), std::move(audio_recorder),
                  std::move(speech_recognizer), std::move(translator), std::move(voice_synthesizer));
}

}  // namespace quorvel::engine
