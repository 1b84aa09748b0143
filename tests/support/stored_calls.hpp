#pragma once

#include <memory>
#include <string>

#include "common/json.hpp"
#include "common/time.hpp"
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

// A phone call of the company placed by the operator account, created at `created_at` and ended
// (or left active), as a company's call history holds it.
inline domain::CallSessionPtr company_phone_call(const Uuid& company_id, const Uuid& operator_account_id,
                                                 Instant created_at, bool completed = true) {
    using namespace domain;
    auto session = std::make_shared<CallSession>(CallSessionFields{
        .profile = UserProfile::create("Operator", "ru", "de", "realtime"),
        .conversation = std::make_shared<ConversationSession>(TranslationMode::REALTIME),
        .origin = CallOrigin::phone,
        .created_at = created_at,
        .telephony_context = CallTelephonyContext::create_outbound(company_id, operator_account_id,
                                                                   Uuid::random_v4(), "+421900123456"),
        .metadata = Json{{"source", "desktop"}},
    });
    CallService service(session);
    service.start();
    if (completed) service.complete();
    return session;
}

// 09:MM on a fixed day, so that a test's calls have a known order.
inline Instant minute_of_the_day(int minute) {
    return parse_iso("2026-03-01T09:" + std::string(minute < 10 ? "0" : "") + std::to_string(minute) + ":00+00:00")
        .instant;
}

}  // namespace quorvel::testing
