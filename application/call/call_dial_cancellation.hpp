#pragma once

#include <functional>
#include <mutex>
#include <utility>

namespace quorvel::application {

// Lets whoever placed a dial give it up while the gateway still waits for the far end: the operator
// hung up, or the call failed, before it was answered. The gateway registers what giving up means
// for its transport (a CANCEL, a closed socket); a cancellation that comes before that runs the action
// as soon as it is registered, so no moment of the dial escapes it.
class CallDialCancellation {
public:
    // Idempotent; the registered action runs once, on the caller's thread, outside the lock.
    void cancel() {
        std::function<void()> action;
        {
            std::lock_guard lock(mutex_);
            if (cancelled_) return;
            cancelled_ = true;
            action = std::move(action_);
            action_ = nullptr;
        }
        if (action) action();
    }

    bool is_cancelled() const {
        std::lock_guard lock(mutex_);
        return cancelled_;
    }

    // Replaces the action (an empty one removes it). Runs it at once when the dial is cancelled
    // already.
    void on_cancel(std::function<void()> action) {
        {
            std::lock_guard lock(mutex_);
            if (!cancelled_) {
                action_ = std::move(action);
                return;
            }
        }
        if (action) action();
    }

private:
    mutable std::mutex mutex_;
    bool cancelled_ = false;
    std::function<void()> action_;
};

}  // namespace quorvel::application
