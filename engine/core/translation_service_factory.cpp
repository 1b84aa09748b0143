/*
 * Chooses and builds a voice translation service from a mode and a set of optional dependencies.
 * The text overload parses the mode and forwards to the typed one, which checks what its branch
 * needs before constructing anything. The classic service is returned as built, while the realtime
 * one is connected first. Nothing is kept between calls.
 */
#include "engine/core/translation_service_factory.hpp"

#include <vector>

#include "common/text.hpp"
#include "engine/realtime/realtime_translation_service.hpp"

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
        // Gathers every absent name before throwing, so one error shows them all: with only the
        // last two null, the list reads "translator, voice_synthesizer".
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
        // A key of spaces counts as absent. The presence test must come first, since the optional
        // is dereferenced after it.
        if (!d.api_key || text::is_blank(*d.api_key)) throw ValueError("Для режима Realtime не передан API-ключ OpenAI.");
        // The recorder is optional in this mode, hence the null test before asking it for a
        // device.
        auto device = d.audio_device ? d.audio_device : (d.audio_recorder ? d.audio_recorder->device() : nullptr);
        auto service = std::make_shared<RealtimeTranslationService>(text::strip(*d.api_key), d.realtime_model,
                                                                     d.realtime_voice, std::move(device),
                                                                     RealtimeTranslationServiceLimits{},
                                                                     d.realtime_transcription_model);
        // Only a connected service is handed out; when connecting fails the service is closed here
        // (its thread joined) and the error passes to the caller.
        service->connect();
        return service;
    }
    // Reached by a mode that is neither classic nor realtime.
    throw TranslationServiceError("Не удалось создать сервис перевода для режима " + diagnostic_form(mode) + ".");
}

}  // namespace quorvel::engine
