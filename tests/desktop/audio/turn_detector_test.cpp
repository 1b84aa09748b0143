// The level detector that cuts the operator's speech into turns, fed 20 ms blocks of known level.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/audio/turn_detector.hpp"

using namespace quorvel::desktop;
using Kind = OutgoingAudioEvent::Kind;

namespace {

constexpr std::size_t FRAMES = 320;

// A block whose samples alternate +level and -level: its RMS is `level`. `tag` marks its first
// sample so that a test can tell blocks apart in what was sent.
std::string block(int level, int tag = 0) {
    std::string bytes(FRAMES * 2, '\0');
    for (std::size_t i = 0; i < FRAMES; ++i) {
        const auto value = static_cast<std::int16_t>((i % 2 == 0) ? level : -level);
        bytes[2 * i] = static_cast<char>(value & 0xFF);
        bytes[2 * i + 1] = static_cast<char>((value >> 8) & 0xFF);
    }
    bytes[0] = static_cast<char>(bytes[0] ^ (tag & 0x01));  // changes the level by at most 1
    return bytes;
}

struct Fed {
    std::vector<OutgoingAudioEvent> events;
    int starts = 0;
    int stops = 0;
    int stopped_at = -1;  // index of the block that ended the first turn
};

Fed feed(TurnDetector& detector, const std::vector<std::string>& blocks) {
    Fed fed;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const auto& b = blocks[i];
        auto outcome = detector.process({reinterpret_cast<const std::uint8_t*>(b.data()), b.size()}, FRAMES);
        for (auto& e : outcome.events) fed.events.push_back(std::move(e));
        fed.starts += outcome.speech_started;
        if (outcome.speech_stopped && fed.stopped_at < 0) fed.stopped_at = static_cast<int>(i);
        fed.stops += outcome.speech_stopped;
    }
    return fed;
}

std::vector<std::string> repeat(const std::string& b, int n) { return std::vector<std::string>(n, b); }

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

std::vector<Kind> kinds(const Fed& fed) {
    std::vector<Kind> out;
    for (const auto& e : fed.events) out.push_back(e.kind);
    return out;
}

}  // namespace

TEST(TurnDetector, OneLoudBlockEndsAtTheTwentyThirdQuietBlockAndItsSilenceIsNeverSent) {
    TurnDetector detector;
    const Fed fed = feed(detector, concat({repeat(block(0), 12), {block(3000)}, repeat(block(0), 30)}));
    EXPECT_EQ(fed.starts, 1);
    EXPECT_EQ(fed.stops, 1);
    EXPECT_EQ(fed.stopped_at, 12 + 23);  // 0.46 s of silence, 0.48 s of turn
    ASSERT_EQ(kinds(fed), (std::vector<Kind>{Kind::start, Kind::chunk, Kind::chunk, Kind::stop}));
    EXPECT_EQ(fed.events[1].bytes.size(), 10 * FRAMES * 2);  // the pre-roll: the last 10 quiet blocks
    EXPECT_EQ(fed.events[2].bytes, block(3000));
    EXPECT_FALSE(detector.speech_active());
    EXPECT_EQ(detector.held_blocks(), 0u);
}

TEST(TurnDetector, PausesUpTo044SecondsStayOneTurnAndGoOutAsOneFrame) {
    TurnDetector detector;
    const Fed fed = feed(detector, concat({{block(3000)}, repeat(block(0), 22), {block(3000)}, repeat(block(0), 5),
                                           {block(3000)}, repeat(block(0), 23)}));
    EXPECT_EQ(fed.starts, 1);
    EXPECT_EQ(fed.stops, 1);
    ASSERT_EQ(kinds(fed), (std::vector<Kind>{Kind::start, Kind::chunk, Kind::chunk, Kind::chunk, Kind::chunk,
                                             Kind::chunk, Kind::stop}));
    EXPECT_EQ(fed.events[2].bytes.size(), 22 * FRAMES * 2);  // the 0.44 s pause, sent late as one frame
    EXPECT_EQ(fed.events[4].bytes.size(), 5 * FRAMES * 2);
}

TEST(TurnDetector, ATurnOfTwentySecondsEndsAndTheNextOpensWithoutPreRoll) {
    TurnDetector detector;
    const Fed fed = feed(detector, concat({repeat(block(3000), 1001)}));
    EXPECT_EQ(fed.stopped_at, 999);  // the 1000th block
    EXPECT_EQ(fed.starts, 2);
    const auto k = kinds(fed);
    ASSERT_EQ(k.size(), 1u + 1000u + 1u + 1u + 1u);
    EXPECT_EQ(k[1001], Kind::stop);
    EXPECT_EQ(k[1002], Kind::start);
    EXPECT_EQ(k[1003], Kind::chunk);  // straight to the block: nothing held before it
    EXPECT_EQ(fed.events[1003].bytes.size(), FRAMES * 2);

    // A maximum reached during a pause still sends the held blocks before the stop.
    TurnDetector paused;
    const Fed held = feed(paused, concat({repeat(block(3000), 990), repeat(block(0), 10)}));
    const auto hk = kinds(held);
    ASSERT_GE(hk.size(), 2u);
    EXPECT_EQ(hk[hk.size() - 2], Kind::chunk);
    EXPECT_EQ(held.events[hk.size() - 2].bytes.size(), 10 * FRAMES * 2);
    EXPECT_EQ(hk.back(), Kind::stop);
}

TEST(TurnDetector, TheThresholdFollowsTheNoiseButNeverFallsBelowItsFloor) {
    struct Case {
        int noise_level;
        int blocks;
        double minimum_threshold;
        double maximum_threshold;
    };
    const Case cases[] = {
        {200, 400, 590.0, 600.5},  // steady noise at RMS 200: the floor nears 200, the threshold 600
        {0, 400, 350.0, 350.0},    // silence: the threshold stays at 350
        {100, 400, 350.0, 350.0},  // noise whose triple is below 350
    };
    for (const auto& c : cases) {
        TurnDetector detector;
        const Fed fed = feed(detector, repeat(block(c.noise_level), c.blocks));
        EXPECT_EQ(fed.starts, 0) << c.noise_level;
        EXPECT_GE(detector.threshold(), c.minimum_threshold) << c.noise_level;
        EXPECT_LE(detector.threshold(), c.maximum_threshold) << c.noise_level;
    }
    // Under noise at 200, a block at 500 is no longer speech; one at 700 is.
    TurnDetector detector;
    feed(detector, repeat(block(200), 400));
    EXPECT_EQ(feed(detector, {block(500)}).starts, 0);
    EXPECT_EQ(feed(detector, {block(700)}).starts, 1);
    // The noise floor does not move while a turn is open.
    const double floor = detector.noise_floor();
    feed(detector, repeat(block(2000), 5));
    EXPECT_EQ(detector.noise_floor(), floor);
}

TEST(TurnDetector, EndingATurnAtOnceDropsWhatIsHeld) {
    TurnDetector detector;
    feed(detector, concat({{block(3000)}, repeat(block(0), 3)}));
    ASSERT_EQ(detector.held_blocks(), 3u);
    const auto ended = detector.end_turn();
    ASSERT_EQ(ended.events.size(), 1u);
    EXPECT_EQ(ended.events[0].kind, Kind::stop);
    EXPECT_TRUE(ended.speech_stopped);
    EXPECT_FALSE(detector.end_turn().speech_stopped);  // nothing open any more
}
