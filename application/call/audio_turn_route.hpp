#pragma once

#include <string>
#include <vector>

#include "domain/call/call_participant.hpp"
#include "domain/languages/language.hpp"

namespace quorvel::application {

// Who spoke in which language, who must hear a translation, and into which languages.
class AudioTurnRoute {
public:
    // Null members are TypeErrors; a source language that is not the speaker's own language object
    // (an equal copy included) is a ValueError. Recipients and languages are not compared.
    AudioTurnRoute(domain::CallParticipantPtr speaker, domain::LanguagePtr source_language,
                   std::vector<domain::CallParticipantPtr> recipients,
                   std::vector<domain::LanguagePtr> target_languages);

    const domain::CallParticipantPtr& speaker() const { return speaker_; }
    const domain::LanguagePtr& source_language() const { return source_language_; }
    // In the call's registration order.
    const std::vector<domain::CallParticipantPtr>& recipients() const { return recipients_; }
    // Distinct, in order of first occurrence among the recipients.
    const std::vector<domain::LanguagePtr>& target_languages() const { return target_languages_; }

    std::string speaker_id() const { return speaker_->participant_id_as_string(); }
    const std::string& source_language_code() const { return source_language_->code(); }
    std::vector<std::string> target_language_codes() const;
    bool requires_translation() const { return !recipients_.empty() && !target_languages_.empty(); }

private:
    domain::CallParticipantPtr speaker_;
    domain::LanguagePtr source_language_;
    std::vector<domain::CallParticipantPtr> recipients_;
    std::vector<domain::LanguagePtr> target_languages_;
};

}  // namespace quorvel::application
