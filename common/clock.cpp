/*
 * Creates each real clock once, on first use, as a shared function-local static; monotonic_seconds
 * reads the steady one.
 */
#include "common/clock.hpp"

namespace quorvel {

const SystemWallClock& SystemWallClock::instance() {
    static const SystemWallClock clock;
    return clock;
}

const SteadyMonotonicClock& SteadyMonotonicClock::instance() {
    static const SteadyMonotonicClock clock;
    return clock;
}

double monotonic_seconds() { return SteadyMonotonicClock::instance().now(); }

}  // namespace quorvel
