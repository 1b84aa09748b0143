#pragma once

#include <memory>

#include "application/call/audio_turn_processor.hpp"
#include "domain/call/call_session.hpp"
#include "engine/core/base_translation_service.hpp"

namespace quorvel::engine {

// Builds the classic audio-turn processor of one call.
class AudioTurnFactory {
public:
    // A processor routing over the call, translating through a new ClassicAudioTurnTranslator over
    // the service; the service must be a VoiceTranslationService (TypeError otherwise).
    std::shared_ptr<application::AudioTurnProcessor> create_classic_processor(
        std::shared_ptr<domain::CallSession> call_session,
        const std::shared_ptr<BaseTranslationService>& translation_service) const;
};

}  // namespace quorvel::engine
