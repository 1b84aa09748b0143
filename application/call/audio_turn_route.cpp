/*
 * Holds the outcome of routing one turn and refuses to be built with a missing part. The arguments
 * are moved into the members first and checked there, so the accessors can dereference the
 * pointers without testing them. Either list may be empty; the route then reports that no
 * translation is required.
 */
#include "application/call/audio_turn_route.hpp"

#include "common/errors.hpp"

namespace quorvel::application {

AudioTurnRoute::AudioTurnRoute(domain::CallParticipantPtr speaker, domain::LanguagePtr source_language,
                               std::vector<domain::CallParticipantPtr> recipients,
                               std::vector<domain::LanguagePtr> target_languages)
    : speaker_(std::move(speaker)),
      source_language_(std::move(source_language)),
      recipients_(std::move(recipients)),
      target_languages_(std::move(target_languages)) {
    if (!speaker_) throw TypeError("speaker must be an instance of CallParticipant.");
    if (!source_language_) throw TypeError("source_language must be an instance of Language.");
    for (const auto& recipient : recipients_) {
        if (!recipient) throw TypeError("Every recipient must be an instance of CallParticipant.");
    }
    for (const auto& language : target_languages_) {
        if (!language) throw TypeError("Every target language must be an instance of Language.");
    }
    // Compares addresses, not codes: two separate Language objects that both say "en" are refused.
    // The null check on the speaker must come first, since this line dereferences it.
    if (source_language_.get() != speaker_->language().get()) {
        throw ValueError("source_language must be the speaker language instance.");
    }
}

std::vector<std::string> AudioTurnRoute::target_language_codes() const {
    std::vector<std::string> codes;
    codes.reserve(target_languages_.size());
    for (const auto& language : target_languages_) codes.push_back(language->code());
    return codes;
}

}  // namespace quorvel::application
