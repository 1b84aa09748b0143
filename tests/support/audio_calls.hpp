#pragma once

// Live calls of origin "desktop" for the audio turn tests: an active call in the given translation
// mode whose participants speak the given languages (the first is the operator, the others are
// clients), bound to a telephony context so that a company's accounts may reach it.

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
    for (std::size_t i = 0; i < spec.languages.size(); ++i) {
        session->participant_manager()->register_participant(CallParticipant::create(
            i == 0 ? "operator" : "client", i == 0 ? "Operator" : "Client " + std::to_string(i), spec.languages[i]));
    }
    CallService(session).start();
    return session;
}

// The participant of the call in the given position (0: the operator).
inline domain::CallParticipantPtr participant_at(const domain::CallSessionPtr& call, std::size_t index) {
    return call->participants().at(index);
}

}  // namespace quorvel::testing
