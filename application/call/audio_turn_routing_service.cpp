/*
 * Turns an incoming audio turn into a route by asking the shared call session for the speaker, the
 * recipients and their languages, in that order.
 */
#include "application/call/audio_turn_routing_service.hpp"

#include "common/errors.hpp"

namespace quorvel::application {

AudioTurnRoutingService::AudioTurnRoutingService(std::shared_ptr<domain::CallSession> call_session)
    : call_session_(std::move(call_session)) {
    if (!call_session_) throw TypeError("call_session must be an instance of CallSession.");
}

AudioTurnRoute AudioTurnRoutingService::resolve(const IncomingAudioTurn& audio_turn) const {
    domain::CallParticipantPtr speaker = call_session_->resolve_speaker(audio_turn.participant_id());
    auto recipients = call_session_->get_translation_recipients(speaker->participant_id());
    auto target_languages = call_session_->get_target_languages(speaker->participant_id());
    // Copied out before the speaker is moved: the order in which arguments are evaluated is
    // unspecified, so reading it inside the call below could meet an emptied pointer.
    domain::LanguagePtr source_language = speaker->language();
    return AudioTurnRoute(std::move(speaker), std::move(source_language), std::move(recipients),
                          std::move(target_languages));
}

}  // namespace quorvel::application
