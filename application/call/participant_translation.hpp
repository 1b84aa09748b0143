#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "domain/call/participant_id.hpp"

namespace quorvel::application {

// One recipient's translation of a turn.
class ParticipantTranslation {
public:
    // The code is trimmed and case-folded, the text trimmed, both required; a blank audio path
    // counts as none (the audio is then streamed by its deliverer); metadata must be a JSON object.
    ParticipantTranslation(domain::ParticipantId participant_id, std::string_view target_language_code,
                           std::string_view translated_text,
                           std::optional<std::string> translated_audio_path = std::nullopt,
                           Json metadata = Json::object());

    const domain::ParticipantId& participant_id() const { return participant_id_; }
    std::string participant_id_as_string() const { return participant_id_.as_string(); }
    const std::string& target_language_code() const { return target_language_code_; }
    const std::string& translated_text() const { return translated_text_; }
    const std::optional<std::string>& translated_audio_path() const { return translated_audio_path_; }
    Json get_metadata() const { return metadata_; }

    // "participant_id", "target_language_code", "translated_text", "translated_audio_path" (or
    // null), "metadata".
    Json to_dict() const;

private:
    domain::ParticipantId participant_id_;
    std::string target_language_code_;
    std::string translated_text_;
    std::optional<std::string> translated_audio_path_;
    Json metadata_;
};

}  // namespace quorvel::application
