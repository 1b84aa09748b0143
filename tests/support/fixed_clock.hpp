#pragma once

#include <chrono>

#include "common/clock.hpp"
#include "common/time.hpp"

namespace quorvel::testing {

// A fixed, readable starting instant for records made under a manual clock.
inline Instant fixed_instant() {
    return parse_iso("2024-05-01T10:00:00+00:00").instant;
}

// A manual wall clock that starts at fixed_instant().
class FixedClock final : public WallClock {
public:
    Instant now() const override { return clock_.now(); }
    void set(Instant t) { clock_.set(t); }
    void advance(std::chrono::microseconds d) { clock_.advance(d); }
    // Moves on by one second and gives the new time, so that "a later updated_at" is visible.
    Instant tick() {
        clock_.advance(std::chrono::seconds(1));
        return clock_.now();
    }

private:
    ManualWallClock clock_{fixed_instant()};
};

}  // namespace quorvel::testing
