/*
 * Builds the checked record of a translated turn and turns it into JSON. Each argument passes
 * through a check that returns the value to store, so a refused one throws before an object
 * exists.
 */
#include "application/call/audio_turn_translation_result.hpp"

#include "application/call/record_checks.hpp"
#include "common/errors.hpp"

namespace quorvel::application {
namespace {

double checked_duration(double seconds) {
    if (seconds < 0.0) throw ValueError("total_duration_seconds cannot be negative.");
    return seconds;
}

}  // namespace

// Members are initialized in the order the class declares them, so with a blank source code and a
// negative duration it is the code that is reported.
AudioTurnTranslationResult::AudioTurnTranslationResult(domain::ParticipantId speaker_id,
                                                       std::string_view source_language_code,
                                                       std::string_view recognized_text,
                                                       std::vector<ParticipantTranslation> translations,
                                                       double total_duration_seconds, Json metadata)
    : speaker_id_(speaker_id),
      source_language_code_(required_code(source_language_code, "source_language_code")),
      recognized_text_(required_text(recognized_text, "recognized_text")),
      translations_(std::move(translations)),
      total_duration_seconds_(checked_duration(total_duration_seconds)),
      metadata_(checked_metadata(std::move(metadata))) {}

Json AudioTurnTranslationResult::to_dict() const {
    // Starts as an explicit array so that a turn without translations gives [] and not null.
    Json translations = Json::array();
    for (const auto& translation : translations_) translations.push_back(translation.to_dict());
    // The count is read from the member because the local array of the same content is moved away
    // here.
    return Json{
        {"speaker_id", speaker_id_.as_string()},
        {"source_language_code", source_language_code_},
        {"recognized_text", recognized_text_},
        {"translations", std::move(translations)},
        {"translations_count", translations_.size()},
        {"total_duration_seconds", total_duration_seconds_},
        {"metadata", metadata_},
    };
}

}  // namespace quorvel::application
