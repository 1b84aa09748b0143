#pragma once

#include <memory>

#include "common/json.hpp"
#include "common/uuid.hpp"
#include "domain/call/call_service.hpp"
#include "domain/call/call_session.hpp"
#include "domain/users/user_profile.hpp"

namespace quorvel::testing {

// An outbound phone call taken through the call service to `target` (created, active, paused or
// completed), as an earlier run may have left it in the call store.
inline domain::CallSessionPtr call_in_state(domain::CallState target) {
    using namespace domain;
    auto session = std::make_shared<CallSession>(CallSessionFields{
        .profile = UserProfile::create("Анна Петрова", "ru", "de", "realtime"),
        .conversation = std::make_shared<ConversationSession>(TranslationMode::REALTIME),
        .origin = CallOrigin::phone,
        .telephony_context = CallTelephonyContext::create_outbound(Uuid::random_v4(), Uuid::random_v4(),
                                                                   Uuid::random_v4(), "+421900123456"),
        .metadata = Json{{"source", "desktop"}},
    });
    CallService service(session);
    if (target == CallState::created) return session;
    service.start();
    if (target == CallState::paused) service.pause();
    if (target == CallState::completed) service.complete();
    return session;
}

}  // namespace quorvel::testing
