#pragma once

#include <optional>
#include <string>

#include "common/json.hpp"
#include "domain/call/call_participant.hpp"
#include "domain/call/participant_id.hpp"

namespace quorvel::application {

// One finished piece of speech of one participant: a recorded file, or none when the translator
// records the speech itself. The speaker is known only by the id of the audio's source.
class IncomingAudioTurn {
public:
    // A blank recording path counts as none; metadata must be a JSON object ("metadata must be a
    // dictionary.") and is copied.
    explicit IncomingAudioTurn(domain::ParticipantId participant_id,
                               std::optional<std::string> recording_path = std::nullopt,
                               Json metadata = Json::object());

    // The id may be text in any written form (the participant id's own errors pass); null metadata
    // becomes an empty object.
    static IncomingAudioTurn create(const domain::ParticipantIdValue& participant_id,
                                    std::optional<std::string> recording_path = std::nullopt,
                                    const Json& metadata = nullptr);

    const domain::ParticipantId& participant_id() const { return participant_id_; }
    std::string participant_id_as_string() const { return participant_id_.as_string(); }
    const std::optional<std::string>& recording_path() const { return recording_path_; }
    // "transport" = "websocket" tells the classic translator that the audio is streamed to the
    // listeners instead of written to files.
    Json get_metadata() const { return metadata_; }

private:
    domain::ParticipantId participant_id_;
    std::optional<std::string> recording_path_;
    Json metadata_;
};

}  // namespace quorvel::application
