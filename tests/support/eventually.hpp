#pragma once

#include <chrono>
#include <thread>

namespace quorvel::testing {

// The limit of a wait for something that will happen: generous, so that only an event that never
// comes runs it out, however loaded the machine is.
inline constexpr std::chrono::seconds EVENT_WAIT{20};

// Waits until `done()` holds, looking again every 20 ms, for at most `timeout`; false when it never
// did. For conditions that no event of their own announces (a peer's file, a counter of the code
// under test).
template <typename Predicate>
bool eventually(Predicate done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace quorvel::testing
