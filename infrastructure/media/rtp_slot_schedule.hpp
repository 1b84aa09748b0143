#pragma once

#include <chrono>

namespace quorvel::infrastructure {

// The send schedule of a paced RTP stream: slot n is due at start + n × interval on the monotonic
// clock. Deadlines are absolute, so oversleeping one slot shortens the next wait instead of
// shifting every later packet: the stream never drifts.
class RtpSlotSchedule {
public:
    using Clock = std::chrono::steady_clock;

    // With a `grid`, the start (and every restart) is moved on to the next multiple of it: streams
    // started at any moment then share a few phases, and one timer wake-up of a shared loop serves
    // all the streams of a phase instead of one each. Later, not earlier: a first slot sent at once
    // would stand a fraction of an interval apart from all the others.
    RtpSlotSchedule(Clock::time_point start, Clock::duration interval, int max_late_slots = 5,
                    Clock::duration grid = Clock::duration::zero())
        : next_(on_grid(start, grid)), interval_(interval), max_late_(interval * max_late_slots), grid_(grid) {}

    static Clock::time_point on_grid(Clock::time_point t, Clock::duration grid) {
        if (grid <= Clock::duration::zero()) return t;
        const auto past = t.time_since_epoch() % grid;
        return past == Clock::duration::zero() ? t : t + (grid - past);
    }

    Clock::time_point next_slot() const { return next_; }

    // Called once the slot is due. A delay of up to max_late_slots intervals is made up by sending
    // the overdue slots back to back; beyond that the missed slots are skipped and the schedule
    // restarts at `now`. True when it restarted.
    bool catch_up(Clock::time_point now) {
        if (now - next_ > max_late_) {
            next_ = on_grid(now, grid_);
            return true;
        }
        return false;
    }

    void advance() { next_ += interval_; }

private:
    Clock::time_point next_;
    Clock::duration interval_;
    Clock::duration max_late_;
    Clock::duration grid_;
};

}  // namespace quorvel::infrastructure
