#pragma once

#include <cstddef>
#include <cstdint>

#include "common/clock.hpp"

namespace quorvel::backend {

// Holds a stream of audio to the speed it is spoken at. A sender may run somewhat ahead of real time
// (`max_speed`, and a burst of `burst_seconds` after a stall of its network); what goes beyond that
// is dropped, and a sender that keeps on beyond it for `give_up_after_seconds` of audio is told to
// stop. A live microphone never gets there; a client that pushes recorded hours would otherwise have
// them all sent on to the paid translation service.
struct RealTimePacing {
    double bytes_per_second = 32000.0;  // 16-bit mono PCM at 16000 Hz
    double max_speed = 1.2;
    double burst_seconds = 1.5;
    double give_up_after_seconds = 3.0;
};

class RealTimePacer {
public:
    enum class Verdict { pass, drop, give_up };

    // ValueError for a rate, speed or burst that is not above zero, or a negative give-up amount.
    RealTimePacer(RealTimePacing pacing, const MonotonicClock& clock);

    // Whether `bytes` more may go now. Dropped bytes are counted; a frame that would take the dropped
    // bytes of one run of excess past the give-up amount answers give_up, and so does every later call. A run ends when the sender
    // has been slow enough for the burst allowance to fill up again.
    Verdict admit(std::size_t bytes);

    std::uint64_t dropped_bytes() const { return dropped_bytes_; }
    std::uint64_t dropped_chunks() const { return dropped_chunks_; }

private:
    RealTimePacing pacing_;
    const MonotonicClock& clock_;
    double capacity_;
    double allowance_;
    double last_;
    double excess_run_ = 0.0;
    bool given_up_ = false;
    std::uint64_t dropped_bytes_ = 0;
    std::uint64_t dropped_chunks_ = 0;
};

}  // namespace quorvel::backend
