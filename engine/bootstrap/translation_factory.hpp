#pragma once

#include <memory>
#include <string_view>

#include "engine/core/translation_service_factory.hpp"
#include "engine/settings/app_settings.hpp"

namespace quorvel::engine {

// Builds the voice translation service of a mode from the given objects and the settings' key and
// realtime model and voice; a new service on every call. The Realtime service plays and records
// through the given device, else through the recorder's.
class TranslationFactory {
public:
    explicit TranslationFactory(AppSettings settings, std::shared_ptr<infrastructure::AudioDevice> device = nullptr)
        : settings_(std::move(settings)), device_(std::move(device)) {}

    std::shared_ptr<BaseTranslationService> create(domain::TranslationMode translation_mode,
                                                   std::shared_ptr<AudioRecorder> audio_recorder,
                                                   std::shared_ptr<SpeechRecognizer> speech_recognizer,
                                                   std::shared_ptr<Translator> translator,
                                                   std::shared_ptr<VoiceSynthesizer> voice_synthesizer) const;
    std::shared_ptr<BaseTranslationService> create(std::string_view translation_mode,
                                                   std::shared_ptr<AudioRecorder> audio_recorder,
                                                   std::shared_ptr<SpeechRecognizer> speech_recognizer,
                                                   std::shared_ptr<Translator> translator,
                                                   std::shared_ptr<VoiceSynthesizer> voice_synthesizer) const;

    const AppSettings& settings() const { return settings_; }

private:
    AppSettings settings_;
    std::shared_ptr<infrastructure::AudioDevice> device_;
};

}  // namespace quorvel::engine
