/*
 * Wires one call and one classic translation service into an audio-turn processor: the call goes
 * into a new routing service, the service into a new translator, and the processor is built from
 * both.
 */
#include "engine/bootstrap/audio_turn_factory.hpp"

#include "application/call/audio_turn_routing_service.hpp"
#include "engine/core/classic_audio_turn_translator.hpp"

namespace quorvel::engine {

std::shared_ptr<application::AudioTurnProcessor> AudioTurnFactory::create_classic_processor(
    std::shared_ptr<domain::CallSession> call_session,
    const std::shared_ptr<BaseTranslationService>& translation_service) const {
    // The cast gives null for a null pointer as well as for another service type, so both end in
    // the TypeError below.
    auto classic = std::dynamic_pointer_cast<VoiceTranslationService>(translation_service);
    if (!classic) throw TypeError("translation_service must be an instance of VoiceTranslationService.");
    auto routing = std::make_shared<application::AudioTurnRoutingService>(std::move(call_session));
    auto translator = std::make_shared<ClassicAudioTurnTranslator>(std::move(classic));
    return std::make_shared<application::AudioTurnProcessor>(std::move(routing), std::move(translator));
}

}  // namespace quorvel::engine
