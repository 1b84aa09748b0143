#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "application/call/participant_translation.hpp"
#include "common/json.hpp"
#include "domain/call/participant_id.hpp"

namespace quorvel::application {

// What a turn produced: the recognised text once, and one translation per recipient.
class AudioTurnTranslationResult {
public:
    // The code is trimmed and case-folded, the text trimmed, both required; the duration must not
    // be negative; metadata must be a JSON object. An empty list of translations is allowed.
    AudioTurnTranslationResult(domain::ParticipantId speaker_id, std::string_view source_language_code,
                               std::string_view recognized_text, std::vector<ParticipantTranslation> translations,
                               double total_duration_seconds = 0.0, Json metadata = Json::object());

    const domain::ParticipantId& speaker_id() const { return speaker_id_; }
    std::string speaker_id_as_string() const { return speaker_id_.as_string(); }
    const std::string& source_language_code() const { return source_language_code_; }
    const std::string& recognized_text() const { return recognized_text_; }
    const std::vector<ParticipantTranslation>& translations() const { return translations_; }
    std::size_t translations_count() const { return translations_.size(); }
    double total_duration_seconds() const { return total_duration_seconds_; }
    Json get_metadata() const { return metadata_; }

    // "speaker_id", "source_language_code", "recognized_text", "translations",
    // "translations_count", "total_duration_seconds", "metadata".
    Json to_dict() const;

private:
    domain::ParticipantId speaker_id_;
    std::string source_language_code_;
    std::string recognized_text_;
    std::vector<ParticipantTranslation> translations_;
    double total_duration_seconds_;
    Json metadata_;
};

}  // namespace quorvel::application
