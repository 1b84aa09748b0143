#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "domain/call/call_service.hpp"
#include "domain/call/call_session.hpp"

namespace quorvel::domain {

// The single registry of a process's live calls: each registered session with its service, under
// the call id's canonical text, in registration order. It never creates a session. The lock guards
// the registry only; the sessions guard themselves.
//
// Every call id argument is a CallId or any written form of its text; blank text is a ValueError
// "call_id cannot be empty.", malformed text the ValueError of CallId::restore.
class CallManager {
public:
    CallManager() = default;
    CallManager(const CallManager&) = delete;
    CallManager& operator=(const CallManager&) = delete;

    // The service must drive this very session; an id already registered is a ValueError.
    void register_call(std::shared_ptr<CallSession> call_session, std::shared_ptr<CallService> call_service);

    bool contains(const CallIdValue& call_id) const;
    std::shared_ptr<CallSession> get_session(const CallIdValue& call_id) const;
    std::shared_ptr<CallService> get_service(const CallIdValue& call_id) const;
    std::pair<std::shared_ptr<CallSession>, std::shared_ptr<CallService>> get_call(const CallIdValue& call_id) const;

    std::vector<std::shared_ptr<CallSession>> list_sessions() const;
    std::vector<std::shared_ptr<CallSession>> list_active_sessions() const;
    std::vector<std::shared_ptr<CallSession>> list_paused_sessions() const;
    std::vector<std::shared_ptr<CallSession>> list_finished_sessions() const;

    // Look the call up, then drive its service outside the registry's lock.
    std::shared_ptr<CallSession> complete(const CallIdValue& call_id);
    std::shared_ptr<CallSession> fail(const CallIdValue& call_id, std::string_view reason);

    // By default only a finished call may be removed (StateError otherwise).
    std::shared_ptr<CallSession> remove(const CallIdValue& call_id, bool require_finished = true);
    // Every finished call leaves in one locked pass; the removed sessions in registration order.
    std::vector<std::shared_ptr<CallSession>> clear_finished();

    // "calls_count", "active_calls_count", "paused_calls_count", "finished_calls_count".
    Json get_summary() const;
    std::size_t calls_count() const;
    std::size_t active_calls_count() const;
    std::size_t paused_calls_count() const;
    std::size_t finished_calls_count() const;

private:
    struct Entry {
        std::string key;
        std::shared_ptr<CallSession> session;
        std::shared_ptr<CallService> service;
    };
    using Entries = std::list<Entry>;

    static std::string key_of(const CallIdValue& call_id);
    // Callers hold the lock.
    const Entry* find(const std::string& key) const;
    void erase(Entries::iterator it);
    template <class Predicate>
    std::vector<std::shared_ptr<CallSession>> sessions_where(Predicate predicate) const;
    template <class Predicate>
    std::size_t count_where(Predicate predicate) const;

    mutable std::recursive_mutex mutex_;
    Entries entries_;
    std::unordered_map<std::string, Entries::iterator> index_;
};

}  // namespace quorvel::domain
