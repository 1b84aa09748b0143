#pragma once

#include <memory>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "domain/call/call_components.hpp"
#include "domain/call/call_service.hpp"
#include "domain/call/call_session.hpp"

namespace quorvel::domain {

// Builds the domain side of one console-mode call: a new session with its default operator (the
// profile's user, speaking the source language) and client ("Client", the target language), its
// service, and the pair. Holds nothing.
class CallFactory {
public:
    explicit CallFactory(const WallClock& clock = SystemWallClock::instance()) : clock_(&clock) {}

    // Metadata must be an object or null ("metadata must be a dictionary or None."); it is copied.
    std::shared_ptr<CallSession> create_call_session(const UserProfile& profile,
                                                     std::shared_ptr<ConversationSession> conversation_session,
                                                     const CallOriginValue& origin = CallOrigin::desktop,
                                                     const Json& metadata = nullptr) const;
    std::shared_ptr<CallService> create_call_service(std::shared_ptr<CallSession> call_session) const;
    CallComponents create_components(const UserProfile& profile,
                                     std::shared_ptr<ConversationSession> conversation_session,
                                     const CallOriginValue& origin = CallOrigin::desktop,
                                     const Json& metadata = nullptr) const;
    // The session must hold its single operator and single client (the manager's errors pass).
    void validate_components(const CallComponents& components) const;

private:
    const WallClock* clock_;
};

}  // namespace quorvel::domain
