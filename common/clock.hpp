#pragma once

#include <atomic>
#include <chrono>
#include <mutex>

#include "common/time.hpp"

namespace quorvel {

// The wall clock, injectable where expiry or durations are tested.
class WallClock {
public:
    virtual ~WallClock() = default;
    virtual Instant now() const = 0;
};

class SystemWallClock final : public WallClock {
public:
    Instant now() const override { return utc_now(); }
    static const SystemWallClock& instance();
};

// A wall clock that moves only when told to; safe to read from several threads.
class ManualWallClock final : public WallClock {
public:
    explicit ManualWallClock(Instant start) : now_(start.time_since_epoch().count()) {}
    Instant now() const override { return Instant(std::chrono::microseconds(now_.load())); }
    void set(Instant t) { now_.store(t.time_since_epoch().count()); }
    void advance(std::chrono::microseconds d) { now_.fetch_add(d.count()); }

private:
    std::atomic<long long> now_;
};

// A monotonic clock in seconds, injectable where back-off, pacing or timeouts are tested.
class MonotonicClock {
public:
    virtual ~MonotonicClock() = default;
    virtual double now() const = 0;  // seconds since an arbitrary origin
};

class SteadyMonotonicClock final : public MonotonicClock {
public:
    double now() const override {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }
    static const SteadyMonotonicClock& instance();
};

class ManualMonotonicClock final : public MonotonicClock {
public:
    explicit ManualMonotonicClock(double start = 0.0) : now_(start) {}
    double now() const override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    void set(double t) {
        std::lock_guard lock(mutex_);
        now_ = t;
    }
    void advance(double seconds) {
        std::lock_guard lock(mutex_);
        now_ += seconds;
    }

private:
    mutable std::mutex mutex_;
    double now_;
};

// Monotonic seconds of the process's steady clock.
double monotonic_seconds();

}  // namespace quorvel
