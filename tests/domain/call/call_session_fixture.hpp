#pragma once

#include <chrono>
#include <memory>

#include "common/clock.hpp"
#include "common/time.hpp"
#include "domain/call/call_session.hpp"

namespace quorvel::domain::testing {

inline Instant at(const char* iso) {
    return parse_iso(iso).instant;
}

// A call of a Russian-speaking operator with a German client on a clock that moves only when told.
struct CallFixture {
    ManualWallClock clock{at("2026-03-01T09:00:00+00:00")};
    UserProfile profile = UserProfile::create("Olga", "ru", "de");
    std::shared_ptr<ConversationSession> conversation = std::make_shared<ConversationSession>(TranslationMode::CLASSIC);

    std::shared_ptr<CallSession> new_session(CallSessionFields fields) {
        return std::make_shared<CallSession>(std::move(fields), clock);
    }

    std::shared_ptr<CallSession> new_session() {
        return new_session(CallSessionFields{.profile = profile, .conversation = conversation});
    }

    // A session brought to the given state through its own transitions, one second per step, with
    // a conversation of its own (then held in `conversation`).
    std::shared_ptr<CallSession> session_in(CallState state) {
        conversation = std::make_shared<ConversationSession>(TranslationMode::CLASSIC);
        auto session = new_session();
        auto step = [&](auto operation) {
            clock.advance(std::chrono::seconds(1));
            operation();
        };
        if (state.is_completed()) {
            step([&] { session->complete(); });
            return session;
        }
        if (state.is_failed()) {
            step([&] { session->fail("lost"); });
            return session;
        }
        if (state.is_created()) return session;
        step([&] { session->start_connecting(); });
        if (state.is_connecting()) return session;
        step([&] { session->mark_connected(); });
        if (state.is_connected()) return session;
        step([&] { session->activate(); });
        if (state.is_active()) return session;
        step([&] { session->pause(); });
        return session;
    }
};

}  // namespace quorvel::domain::testing
