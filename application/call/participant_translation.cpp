/*
 * Checks and stores one recipient's translation and renders it as a JSON object with a fixed set
 * of keys.
 */
#include "application/call/participant_translation.hpp"

#include "application/call/record_checks.hpp"

namespace quorvel::application {

// Members are initialised in declaration order, so with several bad inputs the language code is
// reported first, then the text, then the metadata.
ParticipantTranslation::ParticipantTranslation(domain::ParticipantId participant_id,
                                               std::string_view target_language_code, std::string_view translated_text,
                                               std::optional<std::string> translated_audio_path, Json metadata)
    : participant_id_(participant_id),
      target_language_code_(required_code(target_language_code, "target_language_code")),
      translated_text_(required_text(translated_text, "translated_text")),
      translated_audio_path_(optional_trimmed(translated_audio_path)),
      metadata_(checked_metadata(std::move(metadata))) {}

Json ParticipantTranslation::to_dict() const {
    // A missing audio path is written as an explicit null, so the key is present either way; both
    // branches are Json because the conditional operator needs one common type.
    return Json{
        {"participant_id", participant_id_.as_string()},
        {"target_language_code", target_language_code_},
        {"translated_text", translated_text_},
        {"translated_audio_path", translated_audio_path_ ? Json(*translated_audio_path_) : Json(nullptr)},
        {"metadata", metadata_},
    };
}

}  // namespace quorvel::application
