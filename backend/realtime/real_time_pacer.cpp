/*
 * A token bucket counted in bytes: elapsed time refills an allowance, passed chunks spend it, and
 * a running total of refused bytes decides when to stop for good.
 */
#include "backend/realtime/real_time_pacer.hpp"

#include <algorithm>

#include "common/errors.hpp"

namespace quorvel::backend {

RealTimePacer::RealTimePacer(RealTimePacing pacing, const MonotonicClock& clock)
    : pacing_(pacing), clock_(clock) {
    // The negated comparisons also reject NaN, which a plain <= test would let through.
    if (!(pacing_.bytes_per_second > 0.0)) throw ValueError("bytes_per_second must be greater than zero.");
    if (!(pacing_.max_speed > 0.0)) throw ValueError("max_speed must be greater than zero.");
    if (!(pacing_.burst_seconds > 0.0)) throw ValueError("burst_seconds must be greater than zero.");
    if (!(pacing_.give_up_after_seconds >= 0.0)) throw ValueError("give_up_after_seconds cannot be negative.");
    capacity_ = pacing_.bytes_per_second * pacing_.burst_seconds;
    allowance_ = capacity_;
    last_ = clock_.now();
}

RealTimePacer::Verdict RealTimePacer::admit(std::size_t bytes) {
    if (given_up_) return Verdict::give_up;
    const double now = clock_.now();
    const double elapsed = std::max(0.0, now - last_);
    last_ = now;
    // With the defaults the allowance tops out at 48000 bytes and regains 38400 per second.
    allowance_ = std::min(capacity_, allowance_ + elapsed * pacing_.bytes_per_second * pacing_.max_speed);
    if (allowance_ >= capacity_) excess_run_ = 0.0;
    const auto size = static_cast<double>(bytes);
    if (size <= allowance_) {
        allowance_ -= size;
        return Verdict::pass;
    }
    // The default limit is 96000 bytes: a run reaching exactly that is still dropped, one byte
    // more gives up, and that last chunk is not counted as dropped.
    if (excess_run_ + size > pacing_.give_up_after_seconds * pacing_.bytes_per_second) {
        given_up_ = true;
        return Verdict::give_up;
    }
    excess_run_ += size;
    ++dropped_chunks_;
    dropped_bytes_ += bytes;
    return Verdict::drop;
}

}  // namespace quorvel::backend
