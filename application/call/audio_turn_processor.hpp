#pragma once

#include <memory>

#include "application/call/audio_turn_routing_service.hpp"
#include "application/call/audio_turn_translation_result.hpp"
#include "application/call/incoming_audio_turn.hpp"
#include "application/ports/audio_turn_translator.hpp"

namespace quorvel::application {

// Routes a turn, hands it to the translator only when somebody needs a translation, and accepts
// only a result that belongs to the routed speaker and source language. One processor per call;
// turns of several participants may be processed at once from worker threads.
class AudioTurnProcessor {
public:
    // Null parts are TypeErrors.
    AudioTurnProcessor(std::shared_ptr<AudioTurnRoutingService> routing_service,
                       std::shared_ptr<AudioTurnTranslator> translator);

    const std::shared_ptr<AudioTurnRoutingService>& routing_service() const { return routing_service_; }
    const std::shared_ptr<AudioTurnTranslator>& translator() const { return translator_; }

    // StateError "Audio turn has no translation recipients." without calling the translator when
    // nobody needs a translation; ValueError when the result names another speaker or source
    // language. Routing and translator errors pass unchanged.
    AudioTurnTranslationResult process(const IncomingAudioTurn& audio_turn) const;

private:
    std::shared_ptr<AudioTurnRoutingService> routing_service_;
    std::shared_ptr<AudioTurnTranslator> translator_;
};

}  // namespace quorvel::application
