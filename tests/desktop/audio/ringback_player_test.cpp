// The ringback tone on the test sound card: what it writes, sample by sample, and how start, stop
// and close behave around its playback thread.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "common/errors.hpp"
#include "desktop/audio/ringback_player.hpp"
#include "tests/support/audio_analysis.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_audio_device.hpp"
#include "tests/support/log_capture.hpp"

using namespace quorvel;
using namespace quorvel::desktop;
using namespace quorvel::testing;

namespace {

// Joins each pair of bytes low byte first, whatever the host's byte order; an odd last byte would
// be dropped by the division.
std::vector<std::int16_t> samples_of(const std::vector<std::uint8_t>& bytes) {
    std::vector<std::int16_t> out(bytes.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        // The bytes widen to int before the shift, and the cast brings back the sign: 0x00, 0x80
        // gives 32768, which becomes -32768.
        out[i] = static_cast<std::int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    }
    return out;
}

// Changes the caller's device as well as building the options. Pitch, volume, cadence and sample
// rate keep their defaults, which the tests below spell out as numbers: 425 Hz, 0.18, 48000.
RingbackPlayer::Options options_on(const std::shared_ptr<FakeAudioDevice>& device) {
    RingbackPlayer::Options options;
    options.device = device;
    // The test card takes each 10 ms block in a fraction of that, so seconds of cadence pass quickly.
    device->write_duration = std::chrono::microseconds(200);
    return options;
}

}  // namespace

// Each case changes one field of otherwise default options, so the message can only come from that
// field. The NaN case matters because NaN compares false with everything: a plain "<= 0" check
// would let it through.
TEST(RingbackPlayer, RefusesSettingsOutsideTheirRules) {
    struct Case {
        std::function<void(RingbackPlayer::Options&)> change;
        const char* message;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {[](auto& o) { o.sample_rate = 0; }, "sample_rate must be a positive integer."},
        {[](auto& o) { o.sample_rate = -8000; }, "sample_rate must be a positive integer."},
        {[](auto& o) { o.frequency_hz = 0.0; }, "frequency_hz must be greater than zero."},
        {[](auto& o) { o.frequency_hz = std::nan(""); }, "frequency_hz must be greater than zero."},
        {[](auto& o) { o.tone_seconds = 0.0; }, "tone_seconds must be greater than zero."},
        {[](auto& o) { o.silence_seconds = -0.1; }, "silence_seconds cannot be negative."},
        {[](auto& o) { o.volume = 1.01; }, "volume must be between 0 and 1."},
        {[](auto& o) { o.volume = -0.01; }, "volume must be between 0 and 1."},
        {[](auto& o) { o.volume = 1.0; }, ""},
        {[](auto& o) { o.volume = 0.0; }, ""},
        {[](auto& o) { o.silence_seconds = 0.0; }, ""},
    };
    for (const auto& c : cases) {
        RingbackPlayer::Options options;
        options.device = std::make_shared<FakeAudioDevice>();
        c.change(options);
        if (std::string(c.message).empty()) {
            // The braces matter: with parentheses the statement would declare a new player named
            // options instead of building one from them.
            EXPECT_NO_THROW(RingbackPlayer{options});
            continue;
        }
        try {
            RingbackPlayer player(options);
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const ValueError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(RingbackPlayer, PlaysOneSecondOf425HzThenThreeSecondsOfSilenceWithThePhaseRunningOn) {
    auto device = std::make_shared<FakeAudioDevice>();
    RingbackPlayer player(options_on(device));
    player.start();
    player.start();  // a second start changes nothing
    EXPECT_TRUE(player.is_playing());
    auto output = device->wait_for_output(std::chrono::seconds(10));
    ASSERT_TRUE(output);
    // One second of tone and three of silence: 192000 samples.
    const std::size_t cycle = 4 * 48000;
    // Waits for one whole cycle and the next tone, 240000 samples or 480000 bytes, because the
    // last index checked below is cycle + 47999.
    ASSERT_TRUE(output->wait_for_bytes((cycle + 48000) * 2, std::chrono::seconds(30)));
    player.stop();
    EXPECT_FALSE(player.is_playing());
    EXPECT_EQ(device->outputs_opened, 1);
    EXPECT_EQ(device->last_output_format.sample_rate, 48000);
    EXPECT_EQ(device->last_output_format.channels, 1);
    EXPECT_TRUE(output->closed);

    const auto samples = samples_of(output->written());
    const std::vector<std::int16_t> tone(samples.begin(), samples.begin() + 48000);
    EXPECT_GT(tone_share(tone, 425.0, 48000), 0.95);
    // The peak is reached exactly: sample 480 lies 425 * 480 / 48000 = 4.25 periods in, where the
    // sine is 1. So the maximum is 0.18 * 32767 = 5898.06, rounded to 5898.
    EXPECT_EQ(*std::max_element(tone.begin(), tone.end()), static_cast<std::int16_t>(std::lround(0.18 * 32767)));
    for (std::size_t i = 48000; i < cycle; ++i) ASSERT_EQ(samples[i], 0) << "sample " << i;
    // Every sample follows the absolute index: no jump of phase at a block's edge, and the next cycle
    // starts with the tone again.
    for (std::size_t i : {0ul, 479ul, 480ul, 481ul, 9599ul, 9600ul, 47999ul, cycle, cycle + 480, cycle + 47999}) {
        // A phase restarted at each 480-sample block would give 0 at sample 480, where the running
        // index gives the full 0.18.
        const double expected = std::sin(2.0 * std::numbers::pi * 425.0 * static_cast<double>(i) / 48000.0) * 0.18;
        // One 16-bit step of tolerance leaves room for how the player rounds.
        EXPECT_NEAR(samples[i] / 32767.0, expected, 1.0 / 32767.0) << "sample " << i;
    }
}

TEST(RingbackPlayer, StartAfterStopBeginsAtSampleZeroAndCloseIsFinal) {
    auto device = std::make_shared<FakeAudioDevice>();
    RingbackPlayer player(options_on(device));
    player.stop();  // before any start: nothing
    player.start();
    auto first = device->wait_for_output(std::chrono::seconds(10));
    // At least 9600 samples of the first stream, so the comparison of 4800 below stays within both
    // recordings.
    ASSERT_TRUE(first && first->wait_for_bytes(9600 * 2, std::chrono::seconds(10)));
    player.stop();
    player.start();
    // The stream is opened by the playback thread, so it may not exist yet when start returns;
    // outputs.at(1) is read only once the count says it is there.
    ASSERT_TRUE(eventually([&] { return device->outputs_opened == 2; }, std::chrono::seconds(10)));
    auto second = device->outputs.at(1);
    ASSERT_TRUE(second->wait_for_bytes(4800 * 2, std::chrono::seconds(10)));
    player.close();
    const auto a = samples_of(first->written());
    const auto b = samples_of(second->written());
    for (std::size_t i = 0; i < 4800; ++i) ASSERT_EQ(a[i], b[i]) << "sample " << i;

    // After close a start is ignored without an exception: nothing plays and no third stream is
    // opened.
    player.start();
    EXPECT_FALSE(player.is_playing());
    EXPECT_EQ(device->outputs_opened, 2);
}

TEST(RingbackPlayer, AStopThatOutwaitsItsThreadLeavesItToEndOnItsOwn) {
    auto device = std::make_shared<FakeAudioDevice>();
    RingbackPlayer::Options options = options_on(device);
    options.stop_wait_seconds = 0.05;
    RingbackPlayer player(options);
    // Shut before the start, so that the very first write blocks.
    device->write_gate->close();
    player.start();
    // Stop must come while the thread is inside the write; any earlier, the thread could see the
    // stop before writing and the count of one write below would not hold.
    ASSERT_TRUE(device->write_gate->wait_for_waiting_writer(std::chrono::seconds(10)));
    player.stop();  // the thread is stuck in a write: stop returns without it
    EXPECT_FALSE(player.is_playing());
    // Keeps hold of the first stream before the second start opens another.
    auto stuck = device->output;

    player.start();  // a new thread and stream; the old one is not revived
    ASSERT_TRUE(eventually([&] { return device->outputs_opened == 2; }, std::chrono::seconds(10)));
    device->write_gate->open();
    ASSERT_TRUE(eventually([&] { return stuck->closed.load(); }, std::chrono::seconds(10)));
    EXPECT_EQ(stuck->writes(), 1u);  // the write in progress, then it saw its stop
    // The old thread's late end must not mark the new playback as finished.
    EXPECT_TRUE(player.is_playing());
    player.close();
    EXPECT_TRUE(device->outputs.at(1)->closed);
}

TEST(RingbackPlayer, AFailingDevicePrintsOneLineAndTheNextStartTriesAgain) {
    auto device = std::make_shared<FakeAudioDevice>();
    device->output_failure = "No default audio output device.";
    RingbackPlayer player(options_on(device));
    {
        LogCapture log;
        player.start();
        // Start itself does not throw; the failure shows only when playing turns false. The log is
        // counted once, straight after, so the line has to be printed before that change.
        ASSERT_TRUE(eventually([&] { return !player.is_playing(); }, std::chrono::seconds(10)));
        EXPECT_EQ(log.count("Ringback playback is unavailable: No default audio output device."), 1);
    }
    device->output_failure.reset();
    // No stop in between: a player whose thread ended by failure can be started again directly.
    player.start();
    ASSERT_TRUE(device->wait_for_output(std::chrono::seconds(10)));
    EXPECT_TRUE(player.is_playing());
    player.close();
}

TEST(RingbackPlayer, AContinuousToneAndASilentOne) {
    auto device = std::make_shared<FakeAudioDevice>();
    RingbackPlayer::Options options = options_on(device);
    options.silence_seconds = 0.0;
    options.tone_seconds = 0.5;
    // Asks for samples directly, without a thread or a stream. Half a second holds 212.5 periods,
    // so a phase restarted at each cycle would have the opposite sign from sample 24000 on. The
    // step of 997 shares no factor with the cycle, so the checks land at varied places in it.
    for (long long i = 0; i < 96000; i += 997) {
        const double expected = std::sin(2.0 * std::numbers::pi * 425.0 * static_cast<double>(i) / 48000.0) * 0.18;
        // The value is compared before conversion to 16 bits, hence a tolerance much finer than
        // one step.
        EXPECT_NEAR(RingbackPlayer::sample_at(options, i), expected, 1e-6) << "sample " << i;
    }
    options.volume = 0.0;
    RingbackPlayer silent(options);
    silent.start();
    auto output = device->wait_for_output(std::chrono::seconds(10));
    ASSERT_TRUE(output && output->wait_for_bytes(4800 * 2, std::chrono::seconds(10)));
    EXPECT_TRUE(silent.is_playing());  // the stream stays open, silent
    silent.close();
    for (const auto sample : samples_of(output->written())) ASSERT_EQ(sample, 0);
}
