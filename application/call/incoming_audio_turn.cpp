/*
 * Holds one participant's piece of speech with its optional fields normalised; create accepts
 * looser input, such as an id in text form or null metadata, and turns it into what the
 * constructor takes.
 */
#include "application/call/incoming_audio_turn.hpp"

#include "application/call/record_checks.hpp"

namespace quorvel::application {

IncomingAudioTurn::IncomingAudioTurn(domain::ParticipantId participant_id, std::optional<std::string> recording_path,
                                     Json metadata)
    : participant_id_(participant_id),
      recording_path_(optional_trimmed(recording_path)),
      metadata_(checked_metadata(std::move(metadata))) {}

IncomingAudioTurn IncomingAudioTurn::create(const domain::ParticipantIdValue& participant_id,
                                            std::optional<std::string> recording_path, const Json& metadata) {
    auto id = participant_id.resolve([](const std::string& text) { return domain::ParticipantId::restore(text); });
    // Null must be replaced here because checked_metadata rejects whatever is not an object; an
    // array or a string still reaches that check and raises TypeError.
    return IncomingAudioTurn(id, std::move(recording_path), metadata.is_null() ? Json::object() : metadata);
}

}  // namespace quorvel::application
