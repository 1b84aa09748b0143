#pragma once

// What the fake OpenAI service's socket peers share in keeping their records: the events of one
// type, and a wait for a record that changes under the peer's lock.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace quorvel::testing {

// The events whose "type" is `type`, in order.
inline std::vector<Json> events_of_type(const std::vector<Json>& events, std::string_view type) {
    std::vector<Json> out;
    for (const auto& e : events) {
        if (e.is_object() && e.contains("type") && e["type"] == type) out.push_back(e);
    }
    return out;
}

// Waits until `predicate` holds, for at most `timeout`. The records change under `mutex`, which
// moves `version` on and notifies `changed`; the predicate runs unlocked, so that it may read the
// records through accessors that lock again, and a change in between is seen through the version.
inline bool wait_for_records(std::mutex& mutex, std::condition_variable& changed, const std::uint64_t& version,
                             const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mutex);
    for (;;) {
        const std::uint64_t seen = version;
        lock.unlock();
        if (predicate()) return true;
        lock.lock();
        if (!changed.wait_until(lock, deadline, [&] { return version != seen; })) {
            lock.unlock();
            return predicate();
        }
    }
}

}  // namespace quorvel::testing
