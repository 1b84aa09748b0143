#pragma once

// Live calls of origin "desktop" for the audio turn tests: an active call in the given translation
// mode whose participants speak the given languages, bound to a telephony context so that a company's accounts may reach it.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/uuid.hpp"
#include "domain/call/call_participant.hpp"
#include "domain/call/call_service.hpp"
#include "domain/call/call_session.hpp"
#include "domain/users/user_profile.hpp"

namespace quorvel::testing {

struct AudioCallSpec {
    std::string translation_mode = "classic";
    std::vector<std::string> languages{"ru", "de"};
    // One per language; by default the operator and the client, and with three languages an
    // assistant first (assistants speak but are never translated to, so the other two both listen).
    std::vector<std::string> roles{};
    Uuid company_id = Uuid::random_v4();
    Uuid operator_account_id = Uuid::random_v4();
};

inline domain::CallSessionPtr audio_call(const AudioCallSpec& spec = {}) {
    using namespace domain;
    auto session = std::make_shared<CallSession>(CallSessionFields{
        .profile = UserProfile::create("Анна Петрова", spec.languages.at(0), spec.languages.at(1), spec.translation_mode),
        .conversation = std::make_shared<ConversationSession>(TranslationMode::from_value(spec.translation_mode)),
        .origin = CallOrigin::desktop,
        .telephony_context = CallTelephonyContext::create_outbound(spec.company_id, spec.operator_account_id,
                                                                   Uuid::random_v4(), "+421900123456"),
    });
    std::vector<std::string> roles = spec.roles;
    if (roles.empty()) {
        roles = spec.languages.size() == 3 ? std::vector<std::string>{"assistant", "operator", "client"}
                                           : std::vector<std::string>{"operator", "client"};
    }
    for (std::size_t i = 0; i < spec.languages.size(); ++i) {
        session->participant_manager()->register_participant(
            CallParticipant::create(roles.at(i), "Participant " + std::to_string(i), spec.languages[i]));
    }
    CallService(session).start();
    return session;
}

// The participant of the call in the given position.
inline domain::CallParticipantPtr participant_at(const domain::CallSessionPtr& call, std::size_t index) {
    return call->participants().at(index);
}

}  // namespace quorvel::testing
