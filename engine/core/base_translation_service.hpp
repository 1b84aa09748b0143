#pragma once

#include <optional>
#include <string>

#include "common/errors.hpp"
#include "engine/ai/translation_client.hpp"

namespace quorvel::engine {

// A voice translation service could not be made or could not finish a turn for a reason that is
// neither a bad value nor an outside service's failure.
class TranslationServiceError : public Error {
public:
    using Error::Error;
};

// One spoken turn, with the timing figures of both modes; Classic leaves the last three at 0.0.
struct TranslationResult {
    std::string recognized_text;
    std::string translated_text;
    double total_duration_seconds = 0.0;
    double first_audio_delay_seconds = 0.0;
    double speech_duration_seconds = 0.0;
    double post_speech_latency_seconds = 0.0;
    double audio_playback_duration_seconds = 0.0;
};

// The contract of every voice translation service: one spoken turn in, one result out, with an
// optional connection life cycle around it.
class BaseTranslationService {
public:
    static constexpr int DEFAULT_RECORDING_DURATION_SECONDS = 20;

    virtual ~BaseTranslationService() = default;

    virtual void connect() {}
    virtual void disconnect() {}
    virtual void close() { disconnect(); }

    // Languages in any form the catalogue resolves. Blocks for the whole turn, playback included.
    virtual TranslationResult translate_voice(const std::string& source_language, const std::string& target_language,
                                              const TranslationContext& context = {},
                                              const std::optional<std::string>& recording_path = std::nullopt,
                                              const std::optional<std::string>& translated_audio_path = std::nullopt,
                                              int recording_duration_seconds = DEFAULT_RECORDING_DURATION_SECONDS) = 0;
};

}  // namespace quorvel::engine
