/*
 * Takes one audio turn through routing and translation, then checks the answer against the route
 * before handing it on. Nothing is kept between turns except the two shared parts, so each call
 * works on its own route and result.
 */
#include "application/call/audio_turn_processor.hpp"

#include "common/errors.hpp"

namespace quorvel::application {

AudioTurnProcessor::AudioTurnProcessor(std::shared_ptr<AudioTurnRoutingService> routing_service,
                                       std::shared_ptr<AudioTurnTranslator> translator)
    : routing_service_(std::move(routing_service)), translator_(std::move(translator)) {
    if (!routing_service_) throw TypeError("routing_service must be an instance of AudioTurnRoutingService.");
    if (!translator_) throw TypeError("translator must implement AudioTurnTranslator.");
}

AudioTurnTranslationResult AudioTurnProcessor::process(const IncomingAudioTurn& audio_turn) const {
    const AudioTurnRoute route = routing_service_->resolve(audio_turn);
    if (!route.requires_translation()) throw StateError("Audio turn has no translation recipients.");
    AudioTurnTranslationResult result = translator_->translate_audio_turn(audio_turn, route);
    if (result.speaker_id_as_string() != route.speaker_id()) {
        throw ValueError("Translation result speaker does not match the routed speaker.");
    }
    // The comparison is exact, but the result has already trimmed and case-folded its code: a
    // translator's " EN " arrives here as "en".
    if (result.source_language_code() != route.source_language_code()) {
        throw ValueError("Translation result source language does not match the routed source language.");
    }
    return result;
}

}  // namespace quorvel::application
