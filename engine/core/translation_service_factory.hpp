#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "domain/translation/translation_mode.hpp"
#include "engine/core/base_translation_service.hpp"
#include "engine/core/voice_translation_service.hpp"
#include "engine/settings/app_settings.hpp"
#include "infrastructure/media/audio_device.hpp"

namespace quorvel::engine {

// What a translation service may be built from; each mode takes what it needs.
struct TranslationServiceDependencies {
    std::shared_ptr<AudioRecorder> audio_recorder;
    std::shared_ptr<SpeechRecognizer> speech_recognizer;
    std::shared_ptr<Translator> translator;
    std::shared_ptr<VoiceSynthesizer> voice_synthesizer;
    std::optional<std::string> api_key;
    std::string realtime_model = std::string(DEFAULT_REALTIME_MODEL);
    std::string realtime_voice = std::string(DEFAULT_VOICE);
    std::string realtime_transcription_model = std::string(DEFAULT_REALTIME_TRANSCRIPTION_MODEL);
    // The realtime service's microphone and speaker: this device, else the recorder's, else the
    // machine's own.
    std::shared_ptr<infrastructure::AudioDevice> audio_device;
};

// Picks the voice translation service of a translation mode.
class TranslationServiceFactory {
public:
    TranslationServiceFactory() = delete;

    // Classic: a VoiceTranslationService over the four collaborators (ValueError naming the missing
    // ones). Realtime: a connected realtime service (ValueError without a key). The third mode is a
    // TranslationServiceError. Mode text goes through the mode's own parser, whose errors pass.
    static std::shared_ptr<BaseTranslationService> create(domain::TranslationMode mode,
                                                          const TranslationServiceDependencies& dependencies);
    static std::shared_ptr<BaseTranslationService> create(std::string_view mode,
                                                          const TranslationServiceDependencies& dependencies);

    // How a mode is named in messages: "<TranslationMode.AI_LIVE: 'ai_live'>".
    static std::string diagnostic_form(domain::TranslationMode mode);
};

}  // namespace quorvel::engine
