#pragma once

#include <chrono>

namespace quorvel::infrastructure {

// The send schedule of a paced RTP stream: slot n is due at start + n × interval on the monotonic
// clock. Deadlines are absolute, so oversleeping one slot shortens the next wait instead of
// shifting every later packet: the stream never drifts.
class RtpSlotSchedule {
public:
    using Clock = std::chrono::steady_clock;

    RtpSlotSchedule(Clock::time_point start, Clock::duration interval, int max_late_slots = 5)
        : next_(start), interval_(interval), max_late_(interval * max_late_slots) {}

    Clock::time_point next_slot() const { return next_; }

    // Called once the slot is due. A delay of up to max_late_slots intervals is made up by sending
    // the overdue slots back to back; beyond that the missed slots are skipped and the schedule
    // restarts at `now`. True when it restarted.
    bool catch_up(Clock::time_point now) {
        if (now - next_ > max_late_) {
            next_ = now;
            return true;
        }
        return false;
    }

    void advance() { next_ += interval_; }

private:
    Clock::time_point next_;
    Clock::duration interval_;
    Clock::duration max_late_;
};

}  // namespace quorvel::infrastructure
