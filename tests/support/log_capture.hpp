/*
 * Installs itself as the logger's sink and keeps a copy of each line under a mutex, so lines may
 * arrive from other threads while the test reads or waits. The destructor installs an empty sink
 * and does not bring back an earlier one, so captures should not be nested.
 */
#pragma once

// Collects the diagnostic lines written through common/logger.hpp while it lives.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/logger.hpp"

namespace quorvel::testing {

class LogCapture {
public:
    LogCapture() {
        set_log_sink([this](std::string_view line) {
            {
                // The inner scope frees the mutex before notify_all(), so a woken waiter can take
                // it straight away.
                std::lock_guard lock(mutex_);
                lines_.emplace_back(line);
            }
            changed_.notify_all();
        });
    }
    ~LogCapture() { set_log_sink({}); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

    // Lines that begin with `prefix`.
    std::vector<std::string> starting_with(std::string_view prefix) const {
        std::vector<std::string> out;
        // Walks a copy made by lines(), which takes the mutex itself; holding it here as well
        // would deadlock.
        for (const auto& l : lines()) {
            if (l.rfind(prefix, 0) == 0) out.push_back(l);
        }
        return out;
    }

    std::size_t count(std::string_view prefix) const { return starting_with(prefix).size(); }

    // Waits until a line beginning with `prefix` has been written; false on time-out.
    bool wait_for(std::string_view prefix, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        // The condition is tested before sleeping, so a line written earlier counts too. Call
        // clear() first to wait for a new one.
        return changed_.wait_for(lock, timeout, [&] {
            return std::any_of(lines_.begin(), lines_.end(),
                               [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
        });
    }

    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

}  // namespace quorvel::testing
