#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace quorvel {

// A flag that background loops test and wait on: setting it ends every pending wait at once, so a
// worker's sleep never delays a shutdown.
class StopSignal {
public:
    void set() {
        {
            std::lock_guard lock(mutex_);
            set_ = true;
        }
        changed_.notify_all();
    }

    void clear() {
        std::lock_guard lock(mutex_);
        set_ = false;
    }

    bool is_set() const {
        std::lock_guard lock(mutex_);
        return set_;
    }

    // Waits until `deadline` on the monotonic clock; true when the signal came first (or was set).
    bool wait_until(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        return changed_.wait_until(lock, deadline, [&] { return set_; });
    }

    template <typename Rep, typename Period>
    bool wait_for(std::chrono::duration<Rep, Period> timeout) {
        return wait_until(std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool set_ = false;
};

}  // namespace quorvel
