#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/uuid.hpp"
#include "domain/call/call_session.hpp"

namespace quorvel::domain {

// Whose calls a listing reads: those of one company (and of one operator in it), as the access rule
// of the call routes admits them; no company means every call.
struct CallListScope {
    std::optional<Uuid> company_id;
    std::optional<Uuid> operator_account_id;

    // True when the call's telephony context places it in this scope. A call without telephony is
    // in no company's scope (no company account may see it), only in the unscoped one.
    bool admits(const CallSession& call) const;
};

// A stored call as a listing orders it, without reading its snapshot.
struct StoredCallKey {
    std::string call_id;
    std::string created_at;  // the stored ISO text, which sorts as the instant does
};

// A stored call read for a listing page: the call, or, when its snapshot could not be read, why.
struct StoredCallRead {
    CallSessionPtr call;  // null when the snapshot could not be read
    std::string error;    // what was wrong with it, for the log
};

// The company and login account that created a call without telephony: kept beside the stored call
// so that the call counts against its company, while its record stays free of them.
struct CallCreator {
    Uuid company_id;
    Uuid account_id;
};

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
    // The same for a call just created without telephony, with the creator kept beside it. A store
    // that keeps no creator stores the call alone.
    virtual void upsert_created(const CallSession& session, const CallCreator& creator) {
        (void)creator;
        upsert(session);
    }
    // Every stored call, or at least those in `state`.
    virtual std::vector<CallSessionPtr> list_calls(std::optional<CallState> state = std::nullopt) const = 0;
    // The newest `max_count` stored calls in the scope (and in `state`, when given), newest first.
    // The default reads every stored call; a store that can should answer from an index.
    virtual std::vector<StoredCallKey> list_call_keys(const CallListScope& scope, std::optional<CallState> state,
                                                      std::size_t max_count) const;
    // The calls stored under the ids (as list_call_keys gives them), keyed by id; an id with nothing
    // stored under it is missing from the answer. A damaged snapshot fails only its own entry. The
    // default reads one call after the other; a store that can should read them all at once.
    virtual std::map<std::string, StoredCallRead> get_many(const std::vector<std::string>& call_ids) const;
    // Null when nothing is stored under the id; malformed text is a ValueError.
    virtual CallSessionPtr get_by_id(const CallIdValue& call_id) const = 0;
    // NotFoundError when nothing is stored under the id.
    virtual void remove(const CallId& call_id) = 0;
};

}  // namespace quorvel::domain
