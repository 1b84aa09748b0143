#include "engine/core/translation_service_factory.hpp"

#include <vector>

#include "common/text.hpp"

namespace quorvel::engine {

std::string TranslationServiceFactory::diagnostic_form(domain::TranslationMode mode) {
    const std::string value = mode.to_string();
    return "<TranslationMode." + text::upper(value) + ": '" + value + "'>";
}

std::shared_ptr<BaseTranslationService> TranslationServiceFactory::create(std::string_view mode,
                                                                          const TranslationServiceDependencies& dependencies) {
    return create(domain::TranslationMode::from_value(mode), dependencies);
}

std::shared_ptr<BaseTranslationService> TranslationServiceFactory::create(domain::TranslationMode mode,
                                                                          const TranslationServiceDependencies& d) {
    if (mode.is_classic()) {
        std::vector<std::string> missing;
        if (!d.audio_recorder) missing.emplace_back("audio_recorder");
        if (!d.speech_recognizer) missing.emplace_back("speech_recognizer");
        if (!d.translator) missing.emplace_back("translator");
        if (!d.voice_synthesizer) missing.emplace_back("voice_synthesizer");
        if (!missing.empty()) {
            throw ValueError("Для режима Classic не переданы обязательные зависимости: " + text::join(missing, ", ") + ".");
        }
        return std::make_shared<VoiceTranslationService>(d.audio_recorder, d.speech_recognizer, d.translator,
                                                         d.voice_synthesizer);
    }
    if (mode.is_realtime()) {
        if (!d.api_key || text::is_blank(*d.api_key)) throw ValueError("Для режима Realtime не передан API-ключ OpenAI.");
        // The desktop realtime translation service is not part of this build yet.
        throw TranslationServiceError("Realtime translation service is not available in this build.");
    }
    throw TranslationServiceError("Не удалось создать сервис перевода для режима " + diagnostic_form(mode) + ".");
}

}  // namespace quorvel::engine
