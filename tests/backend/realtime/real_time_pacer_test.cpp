#include "backend/realtime/real_time_pacer.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/errors.hpp"
#include "tests/support/error_message.hpp"

namespace quorvel::backend {
namespace {

using Verdict = RealTimePacer::Verdict;
constexpr std::size_t FRAME = 640;  // 20 ms of 16 kHz 16-bit mono

struct Tally {
    int passed = 0;
    int dropped = 0;
    int given_up = 0;
};

// Sends `frames` frames, `gap` seconds apart on the manual clock.
Tally send(RealTimePacer& pacer, ManualMonotonicClock& clock, int frames, double gap) {
    Tally tally;
    for (int i = 0; i < frames; ++i) {
        switch (pacer.admit(FRAME)) {
            case Verdict::pass: ++tally.passed; break;
            case Verdict::drop: ++tally.dropped; break;
            case Verdict::give_up: ++tally.given_up; break;
        }
        clock.advance(gap);
    }
    return tally;
}

TEST(RealTimePacerTest, ALiveSenderPassesAndARunawayOneIsCutOff) {
    struct Case {
        const char* name;
        std::function<Tally(RealTimePacer&, ManualMonotonicClock&)> run;
        int passed, dropped, given_up;
    };
    const std::vector<Case> cases = {
        // An hour at real time, and at just under the allowed speed.
        {"real time", [](auto& p, auto& c) { return send(p, c, 180000, 0.02); }, 180000, 0, 0},
        {"1.15x", [](auto& p, auto& c) { return send(p, c, 50000, 0.02 / 1.15); }, 50000, 0, 0},
        // A network stall of a second, then everything it held at once: within the burst.
        {"stall and catch-up",
         [](auto& p, auto& c) {
             Tally t = send(p, c, 100, 0.02);
             c.advance(1.0);
             const Tally burst = send(p, c, 50, 0.0);
             t.passed += burst.passed;
             t.dropped += burst.dropped;
             return t;
         },
         150, 0, 0},
        // All at once: the burst passes (1.5 s = 75 frames), then 3 s of excess (150 frames) are
        // dropped, and the next frame ends it.
        {"all at once", [](auto& p, auto& c) { return send(p, c, 400, 0.0); }, 75, 150, 175},
        // Twice real time: the excess grows by half of what is sent until it passes the 3 s.
        {"twice real time", [](auto& p, auto& c) { return send(p, c, 2000, 0.01); }, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManualMonotonicClock clock(100.0);
        RealTimePacer pacer(RealTimePacing{}, clock);
        const Tally t = c.run(pacer, clock);
        if (std::string(c.name) == "twice real time") {
            // Roughly: 75 burst frames, then every frame past 1.2x dropped until 3 s of audio were.
            EXPECT_GT(t.passed, 75);
            EXPECT_GT(t.dropped, 100);
            EXPECT_GT(t.given_up, 0);
            EXPECT_LT(t.passed + t.dropped, 2000);
        } else {
            EXPECT_EQ(t.passed, c.passed);
            EXPECT_EQ(t.dropped, c.dropped);
            EXPECT_EQ(t.given_up, c.given_up);
        }
        EXPECT_EQ(pacer.dropped_chunks(), static_cast<std::uint64_t>(t.dropped));
        EXPECT_EQ(pacer.dropped_bytes(), static_cast<std::uint64_t>(t.dropped) * FRAME);
    }
}

TEST(RealTimePacerTest, ASenderThatSlowsDownStartsAFreshRunOfExcess) {
    ManualMonotonicClock clock;
    RealTimePacer pacer(RealTimePacing{}, clock);
    // 2 s of excess: below the 3 s that end the connection.
    EXPECT_EQ(send(pacer, clock, 75 + 100, 0.0).dropped, 100);
    // Quiet long enough for the burst allowance to fill again.
    clock.advance(2.0);
    const Tally again = send(pacer, clock, 75 + 100, 0.0);
    EXPECT_EQ(again.passed, 75);
    EXPECT_EQ(again.dropped, 100);
    EXPECT_EQ(again.given_up, 0);
}

TEST(RealTimePacerTest, RefusesSettingsThatCannotPace) {
    ManualMonotonicClock clock;
    const auto refusal = [&](RealTimePacing pacing) {
        return testing::error_message<ValueError>([&] { RealTimePacer pacer(pacing, clock); });
    };
    EXPECT_EQ(refusal({.bytes_per_second = 0}), "bytes_per_second must be greater than zero.");
    EXPECT_EQ(refusal({.max_speed = -1}), "max_speed must be greater than zero.");
    EXPECT_EQ(refusal({.burst_seconds = 0}), "burst_seconds must be greater than zero.");
    EXPECT_EQ(refusal({.give_up_after_seconds = -0.5}), "give_up_after_seconds cannot be negative.");
}

}  // namespace
}  // namespace quorvel::backend
