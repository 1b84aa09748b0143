/*
 * Keeps calls in a list, which holds registration order, and a hash index from canonical id text
 * to list position, which makes lookups quick. The two must change together under the lock:
 * register_call adds to both, and erase takes from both. Public methods turn their id into a key
 * before locking, and queries hand out shared pointers, so a session stays alive for its holder
 * even after the registry drops it. State is read from the sessions on demand and is not stored
 * here.
 */
#include "domain/call/call_manager.hpp"

#include "common/errors.hpp"
#include "common/text.hpp"

namespace quorvel::domain {

// Parsing and printing again gives each written form of one UUID the same key, so an id typed in
// capitals finds the call registered in canonical form. The blank check comes first so that its
// message names call_id.
std::string CallManager::key_of(const CallIdValue& call_id) {
    if (!call_id.is_text()) return call_id.value().as_string();
    std::string stripped = text::strip(call_id.text());
    if (stripped.empty()) throw ValueError("call_id cannot be empty.");
    return CallId::restore(stripped).as_string();
}

// The returned pointer refers into the list, so it may be used only while the caller still holds
// the lock; null means not registered.
const CallManager::Entry* CallManager::find(const std::string& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &*it->second;
}

void CallManager::erase(Entries::iterator it) {
    // The index goes first because the key it is erased by lives in the list entry, which the next
    // line destroys.
    index_.erase(it->key);
    entries_.erase(it);
}

// The predicate sees one state reading per session, taken under the registry's lock. A session may
// change state right after it was selected, so the list is a snapshot. Order is registration
// order, and no match gives an empty vector.
template <class Predicate>
std::vector<std::shared_ptr<CallSession>> CallManager::sessions_where(Predicate predicate) const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<CallSession>> out;
    for (const auto& entry : entries_) {
        if (predicate(entry.session->state())) out.push_back(entry.session);
    }
    return out;
}

template <class Predicate>
std::size_t CallManager::count_where(Predicate predicate) const {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const auto& entry : entries_) {
        if (predicate(entry.session->state())) ++count;
    }
    return count;
}

void CallManager::register_call(std::shared_ptr<CallSession> call_session, std::shared_ptr<CallService> call_service) {
    if (!call_session) throw TypeError("call_session must be an instance of CallSession.");
    if (!call_service) throw TypeError("call_service must be an instance of CallService.");
    // This compares pointers, not ids: a service driving another session object with an equal id
    // is refused too.
    if (call_service->call_session() != call_session) {
        throw ValueError("CallService and CallManager must use the same CallSession.");
    }
    std::string key = call_session->call_id_as_string();
    std::lock_guard lock(mutex_);
    // The check and the insertion share one lock, so two threads cannot both register the same id.
    if (index_.count(key)) throw ValueError("Call is already registered: " + key + ".");
    entries_.push_back(Entry{key, std::move(call_session), std::move(call_service)});
    // List iterators stay valid while other entries come and go, which is what lets the index
    // store them. The key was copied into the entry above, so it can be moved here.
    index_.emplace(std::move(key), std::prev(entries_.end()));
}

bool CallManager::contains(const CallIdValue& call_id) const {
    std::string key = key_of(call_id);
    std::lock_guard lock(mutex_);
    return find(key) != nullptr;
}

std::shared_ptr<CallSession> CallManager::get_session(const CallIdValue& call_id) const {
    std::string key = key_of(call_id);
    std::lock_guard lock(mutex_);
    const Entry* entry = find(key);
    if (!entry) throw NotFoundError("Call session was not found: " + key + ".");
    return entry->session;
}

std::shared_ptr<CallService> CallManager::get_service(const CallIdValue& call_id) const {
    std::string key = key_of(call_id);
    std::lock_guard lock(mutex_);
    const Entry* entry = find(key);
    if (!entry) throw NotFoundError("Call service was not found: " + key + ".");
    return entry->service;
}

// One lookup yields both halves, so they belong to the same registration even if the id is removed
// and registered again meanwhile.
std::pair<std::shared_ptr<CallSession>, std::shared_ptr<CallService>> CallManager::get_call(
    const CallIdValue& call_id) const {
    std::string key = key_of(call_id);
    std::lock_guard lock(mutex_);
    const Entry* entry = find(key);
    if (!entry) throw NotFoundError("Call was not found: " + key + ".");
    return {entry->session, entry->service};
}

std::vector<std::shared_ptr<CallSession>> CallManager::list_sessions() const {
    return sessions_where([](CallState) { return true; });
}

std::vector<std::shared_ptr<CallSession>> CallManager::list_active_sessions() const {
    return sessions_where([](CallState state) { return state.is_active(); });
}

std::vector<std::shared_ptr<CallSession>> CallManager::list_paused_sessions() const {
    return sessions_where([](CallState state) { return state.is_paused(); });
}

std::vector<std::shared_ptr<CallSession>> CallManager::list_finished_sessions() const {
    return sessions_where([](CallState state) { return state.is_terminal(); });
}

// The call stays registered afterwards; remove or clear_finished takes it out. Errors from the
// service pass to the caller.
std::shared_ptr<CallSession> CallManager::complete(const CallIdValue& call_id) {
    auto [session, service] = get_call(call_id);
    service->complete();
    return session;
}

std::shared_ptr<CallSession> CallManager::fail(const CallIdValue& call_id, std::string_view reason) {
    auto [session, service] = get_call(call_id);
    service->fail(reason);
    return session;
}

// With require_finished false the entry is dropped in any state; nothing here completes or fails
// the call.
std::shared_ptr<CallSession> CallManager::remove(const CallIdValue& call_id, bool require_finished) {
    std::string key = key_of(call_id);
    std::lock_guard lock(mutex_);
    auto it = index_.find(key);
    if (it == index_.end()) throw NotFoundError("Call was not found: " + key + ".");
    // Taken before the erase, which destroys the entry holding this pointer.
    std::shared_ptr<CallSession> session = it->second->session;
    if (require_finished && !session->is_finished()) {
        throw StateError("Active call cannot be removed. Complete or fail it first.");
    }
    erase(it->second);
    return session;
}

std::vector<std::shared_ptr<CallSession>> CallManager::clear_finished() {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<CallSession>> removed;
    for (auto it = entries_.begin(); it != entries_.end();) {
        // The successor is fetched first because erase invalidates the current iterator.
        auto next = std::next(it);
        if (it->session->is_finished()) {
            removed.push_back(it->session);
            erase(it);
        }
        it = next;
    }
    return removed;
}

Json CallManager::get_summary() const {
    std::size_t total = 0, active = 0, paused = 0, finished = 0;
    {
        std::lock_guard lock(mutex_);
        for (const auto& entry : entries_) {
            // One reading per call, so that a call changing state meanwhile is counted once.
            CallState state = entry.session->state();
            ++total;
            // The three tests are independent, so the counts need not add up to calls_count.
            // Calling the separate count methods instead would take the lock and read the states
            // anew for each figure.
            if (state.is_active()) ++active;
            if (state.is_paused()) ++paused;
            if (state.is_terminal()) ++finished;
        }
    }
    Json out = Json::object();
    out["calls_count"] = total;
    out["active_calls_count"] = active;
    out["paused_calls_count"] = paused;
    out["finished_calls_count"] = finished;
    return out;
}

std::size_t CallManager::calls_count() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

std::size_t CallManager::active_calls_count() const {
    return count_where([](CallState state) { return state.is_active(); });
}

std::size_t CallManager::paused_calls_count() const {
    return count_where([](CallState state) { return state.is_paused(); });
}

std::size_t CallManager::finished_calls_count() const {
    return count_where([](CallState state) { return state.is_terminal(); });
}

}  // namespace quorvel::domain
