#pragma once

#include <optional>
#include <vector>

#include "domain/call/call_session.hpp"

namespace quorvel::domain {

// Where calls are kept as history beyond the live registry: a snapshot of each call after every
// change, so that finished calls can still be listed and read after a restart. A stored call comes
// back as a session whose record reads as it did when it was stored. Used from request, dial,
// watcher and bridge threads at once; an implementation guards itself.
class CallRepository {
public:
    virtual ~CallRepository() = default;

    // Stores the session's current state, creating its entry or replacing the one with its id. The
    // caller may hold the session's lock.
    virtual void upsert(const CallSession& session) = 0;
    // Every stored call, or at least those in `state`.
    virtual std::vector<CallSessionPtr> list_calls(std::optional<CallState> state = std::nullopt) const = 0;
    // Null when nothing is stored under the id; malformed text is a ValueError.
    virtual CallSessionPtr get_by_id(const CallIdValue& call_id) const = 0;
    // NotFoundError when nothing is stored under the id.
    virtual void remove(const CallId& call_id) = 0;
};

}  // namespace quorvel::domain
