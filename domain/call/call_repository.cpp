/*
 * Supplies the company and operator test of a listing, and default listings for stores that
 * implement only the basic reads. The key listing goes through list_calls and the page read
 * through get_by_id, so a store may override either one alone.
 */
#include "domain/call/call_repository.hpp"

#include <algorithm>

#include "common/errors.hpp"

namespace quorvel::domain {

bool CallListScope::admits(const CallSession& call) const {
    // Without a company the operator id is not looked at.
    if (!company_id) return true;
    const auto telephony = call.telephony_context();
    if (!telephony || telephony->company_id() != *company_id) return false;
    return !operator_account_id || telephony->operator_account_id() == *operator_account_id;
}

std::vector<StoredCallKey> CallRepository::list_call_keys(const CallListScope& scope, std::optional<CallState> state,
                                                          std::size_t max_count) const {
    std::vector<StoredCallKey> keys;
    std::vector<CallSessionPtr> calls = list_calls(state);
    std::stable_sort(calls.begin(), calls.end(),
                     [](const CallSessionPtr& a, const CallSessionPtr& b) { return a->created_at() > b->created_at(); });
    for (const auto& call : calls) {
        if (keys.size() >= max_count) break;
        // Tested again because list_calls may return calls in other states too.
        if (state && call->state() != *state) continue;
        if (!scope.admits(*call)) continue;
        keys.push_back(StoredCallKey{call->call_id_as_string(), to_iso(call->created_at())});
    }
    return keys;
}

std::map<std::string, StoredCallRead> CallRepository::get_many(const std::vector<std::string>& call_ids) const {
    std::map<std::string, StoredCallRead> found;
    for (const auto& id : call_ids) {
        // Only a ValueError becomes an entry's error; another exception ends the whole read.
        try {
            if (auto call = get_by_id(id)) found[id] = StoredCallRead{std::move(call), {}};
        } catch (const ValueError& e) {
            found[id] = StoredCallRead{nullptr, e.what()};
        }
    }
    return found;
}

}  // namespace quorvel::domain
