/*
 * Pins the numeric behaviour of the realtime audio path: the speech test, the silence gates, the
 * 24 kHz to 16 kHz resampler, the telephone filter and the limiter. Inputs are built as sample
 * values or sines, turned into bytes through pcm16, and decoded again where single samples matter.
 * The resampler and the telephone conditioner carry state from one process call to the next. Tests
 * of their steady behaviour therefore feed a first stretch to fill the filter, and each
 * independent stream gets a fresh object.
 */
#include "backend/realtime/audio_conditioning.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <cstdint>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "infrastructure/media/pcm16.hpp"

namespace quorvel::backend {
namespace {

namespace pcm16 = infrastructure::pcm16;

// A flat chunk has an RMS equal to the magnitude of its level, so a threshold can be hit exactly:
// 320 samples of 115 have an RMS of 115.
Bytes constant(std::size_t samples, std::int16_t level) {
    return pcm16::from_samples(std::vector<std::int16_t>(samples, level));
}

std::vector<std::int16_t> samples(const Bytes& bytes) { return pcm16::to_samples(bytes); }

// Passing the number of samples already produced as the offset continues the phase, so consecutive
// chunks join into one unbroken tone. A restart at 0 could put a jump at the join, which adds
// energy at other frequencies.
Bytes sine(std::size_t samples, double amplitude, double frequency, double rate, std::size_t offset = 0) {
    std::vector<double> out(samples);
    for (std::size_t i = 0; i < samples; ++i) {
        out[i] = amplitude * std::sin(2.0 * M_PI * frequency * static_cast<double>(i + offset) / rate);
    }
    return pcm16::from_samples(pcm16::from_reals(out));
}

double rms(const Bytes& bytes) {
    const auto s = samples(bytes);
    double sum = 0.0;
    // Squares of 16-bit samples add up exactly in double at these lengths, so the result is a firm
    // yardstick for the thresholds below.
    for (auto v : s) sum += double(v) * v;
    return s.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(s.size()));
}

// A chunk of RMS close to 100 with one sample of `peak`: speech at T = 260 only by its peak.
Bytes quiet_with_one_peak(std::int16_t peak) {
    std::vector<std::int16_t> s(320, 0);
    // Half the samples at 120 give a mean square of 7200, an RMS near 85. The peak then replaces a
    // zero at an odd index; a peak of 1040 lifts the RMS to about 103, still far below 260.
    for (std::size_t i = 0; i < s.size(); i += 2) s[i] = 120;
    s[5] = peak;
    return pcm16::from_samples(s);
}

TEST(SpeechEnergy, DecidesByRmsOrByFourTimesThePeak) {
    struct Case {
        std::string name;
        Bytes chunk;
        double threshold;
        bool speech;
    };
    // With T = 260 the peak rule starts at 4 * 260 = 1040, hence the pair 1040 and 1039. The two
    // chunks without a whole sample use a threshold of 0, which a level of 0 would meet, so their
    // false result comes from having nothing to measure.
    const std::vector<Case> cases = {
        {"rms exactly at the threshold", constant(320, 260), 260.0, true},
        {"rms just below, no peak", constant(320, 259), 260.0, false},
        {"one sample at four times the threshold", quiet_with_one_peak(1040), 260.0, true},
        {"one sample just under four times", quiet_with_one_peak(1039), 260.0, false},
        {"negative peak counts by magnitude", quiet_with_one_peak(-1040), 260.0, true},
        {"one byte is never speech", Bytes{0xFF}, 0.0, false},
        {"empty is never speech", Bytes{}, 0.0, false},
        {"an odd byte is not a sample", [] { Bytes b = constant(2, 300); b.push_back(0x7F); return b; }(), 260.0,
         true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(has_speech_energy(c.chunk, c.threshold), c.speech) << c.name;
    }
    // Guards the premise of the peak cases: if this chunk's RMS reached 260, they would pass
    // without the peak rule being used.
    ASSERT_LT(rms(quiet_with_one_peak(1040)), 260.0);
}

// The test as defined: single-precision squares summed one after the other, the RMS and the peak
// compared in single precision. Thresholds right at each chunk's own RMS decide on the last bit.
TEST(SpeechEnergy, AgreesWithItsDefinitionOnTheLastBit) {
    const auto reference = [](const Bytes& chunk, double threshold) {
        const auto s = samples(chunk);
        double sum = 0.0;
        float peak = 0.0F;
        for (auto v : s) {
            const auto f = static_cast<float>(v);
            // The square is rounded to single precision before it is widened: 32767 squared is
            // 1073676289 but becomes 1073676288. Squaring in double would give other sums and
            // could flip a decision at the threshold.
            sum += static_cast<double>(f * f);
            peak = std::max(peak, std::fabs(f));
        }
        // The mean is narrowed to float before the root is taken. The division needs at least one
        // sample, which the chunk lengths drawn below guarantee.
        const auto level = static_cast<float>(std::sqrt(static_cast<float>(sum / static_cast<double>(s.size()))));
        const auto t = static_cast<float>(threshold);
        return level >= t || peak >= 4.0F * t;
    };
    // The fixed seed repeats the same chunks on each run, so a failing round number can be
    // reproduced.
    std::mt19937 random(11);
    for (int round = 0; round < 400; ++round) {
        const int amplitude = round % 4 == 0 ? 32768 : 1 + static_cast<int>(random() % 20000);
        std::vector<std::int16_t> s(1 + random() % 1500);
        for (auto& v : s) {
            // The values run from -amplitude to amplitude - 1; at 32768 that is exactly the 16-bit
            // range, including -32768, whose magnitude has no positive 16-bit counterpart.
            v = static_cast<std::int16_t>(std::clamp<int>(static_cast<int>(random() % (2 * amplitude)) - amplitude,
                                                          -32768, 32767));
        }
        const Bytes chunk = pcm16::from_samples(s);
        const double level = rms(chunk);
        // The neighbours one double step away may round to the same float as the level itself, so
        // both sides must narrow the threshold in the same way to agree.
        for (double threshold : {level, std::nextafter(level, 0.0), std::nextafter(level, 1e9), level * 0.999,
                                 level * 1.001, level / 4.0}) {
            ASSERT_EQ(has_speech_energy(chunk, threshold), reference(chunk, threshold))
                << "round " << round << ", threshold " << threshold;
        }
    }
}

TEST(SilenceGates, KeepAtOrAboveTheThresholdAndSilenceBelowAtEqualLength) {
    // 319 samples at 115 and one at 114: an RMS a hair under 115.
    std::vector<std::int16_t> just_below(320, 115);
    just_below[0] = 114;
    struct Case {
        std::string name;
        Bytes chunk;
        double threshold;
        bool passes;
    };
    const std::vector<Case> cases = {
        {"operator gate at exactly 115", constant(320, 115), 115.0, true},
        {"operator gate just below 115", pcm16::from_samples(just_below), 115.0, false},
        {"operator gate at 114.9 level", constant(320, 114), 115.0, false},
        {"phone gate at 85", constant(160, -85), 85.0, true},
        {"phone gate below 85", constant(160, 84), 85.0, false},
    };
    for (const auto& c : cases) {
        const Bytes out = prepare_realtime_input_pcm(c.chunk, c.threshold);
        ASSERT_EQ(out.size(), c.chunk.size()) << c.name;
        // A gate decides for the whole chunk: it comes back byte for byte or as zeros, never
        // attenuated. Keeping the length preserves the chunk's playing time.
        EXPECT_EQ(out == c.chunk, c.passes) << c.name;
        if (!c.passes) {
            EXPECT_EQ(out, Bytes(c.chunk.size(), 0)) << c.name;
        }
    }
    EXPECT_TRUE(prepare_realtime_input_pcm(Bytes{}, 115.0).empty());
    EXPECT_TRUE(prepare_realtime_input_pcm(Bytes{0x10}, 115.0).empty());

    // The output gate has its threshold built in; these two flat chunks place it above 71 and at
    // or below 72.
    EXPECT_EQ(suppress_realtime_output_noise(constant(480, 72)), constant(480, 72));
    EXPECT_EQ(suppress_realtime_output_noise(constant(480, 71)), Bytes(960, 0));
    EXPECT_TRUE(suppress_realtime_output_noise(Bytes{}).empty());
}

TEST(EveryStage, TreatsAnOddByteCountAsOneByteShorter) {
    Bytes odd = sine(240, 3000.0, 440.0, 16000.0);
    odd.push_back(0x55);
    const Bytes even(odd.begin(), odd.end() - 1);

    EXPECT_EQ(prepare_realtime_input_pcm(odd, 115.0), prepare_realtime_input_pcm(even, 115.0));
    EXPECT_EQ(suppress_realtime_output_noise(odd), suppress_realtime_output_noise(even));
    EXPECT_EQ(apply_tts_headroom(odd), apply_tts_headroom(even));
    // Each comparison needs two objects, because a second chunk through the same one would meet
    // the history left by the first.
    StreamingTtsResampler r1(24000, 16000), r2(24000, 16000);
    EXPECT_EQ(r1.process(odd), r2.process(even));
    TelephoneOutboundConditioner c1(16000), c2(16000);
    EXPECT_EQ(c1.process(odd), c2.process(even));
    EXPECT_EQ(has_speech_energy(odd, 115.0), has_speech_energy(even, 115.0));
}

TEST(StreamingTtsResampler, GivesTheOutputCountsOfAContinuousStream) {
    StreamingTtsResampler twenty_ms(24000, 16000);
    // At 24 to 16 kHz each output advances 1.5 inputs, so 480 samples give 320, or 640 bytes, with
    // nothing drifting from chunk to chunk.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(twenty_ms.process(sine(480, 5000.0, 300.0, 24000.0, 480 * i)).size(), 640u) << "chunk " << i;
    }
    StreamingTtsResampler small(24000, 16000);
    // Outputs sit at 0, 1.5, 3 and so on, strictly below the last index. With 100 samples that
    // index is 99, and 66 * 1.5 = 99 must wait, leaving 66 outputs. After 200 samples 133
    // positions lie below 199, so the second chunk gives 67.
    EXPECT_EQ(small.process(constant(100, 1000)).size(), 66u * 2);
    EXPECT_EQ(small.process(constant(100, 1000)).size(), 67u * 2);
    EXPECT_EQ(small.process(constant(100, 1000)).size(), 67u * 2);

    StreamingTtsResampler one(24000, 16000);
    EXPECT_TRUE(one.process(constant(1, 1000)).empty());  // kept for the next chunk
    // Four buffered samples: positions 0 and 1.5 lie below the last index, 3.0 does not.
    EXPECT_EQ(one.process(constant(3, 1000)).size(), 2u * 2);
}

TEST(StreamingTtsResampler, PassesAConstantLevelOnceTheFilterIsFull) {
    StreamingTtsResampler r(24000, 16000);
    const auto out = samples(r.process(constant(480, 10000)));
    ASSERT_EQ(out.size(), 320u);
    // Output j reads filtered inputs 1.5 j and the next one; filtered input 32 is the first whose
    // 33 taps all see the chunk.
    for (std::size_t j = 22; j < out.size(); ++j) ASSERT_EQ(out[j], 10000) << j;
    // Output 21 sits at 31.5, between filtered inputs 31 and 32, and input 31 still has one tap on
    // the zero history.
    EXPECT_NE(out[21], 10000);
    EXPECT_LT(std::abs(int(out[0])), 100);  // the zero history still dominates
}

TEST(StreamingTtsResampler, ChunkBoundariesDoNotChangeTheSignal) {
    const Bytes whole = sine(2400, 8000.0, 700.0, 24000.0);
    StreamingTtsResampler one_go(24000, 16000);
    const Bytes expected = one_go.process(whole);

    StreamingTtsResampler pieces(24000, 16000);
    Bytes joined;
    std::size_t at = 0;
    // The sizes add up to 2400 samples and include odd counts, so joins fall at different phases
    // of the 1.5 step. Lost history or a reset position would show as a difference from the single
    // call.
    for (std::size_t size : {2u, 98u, 481u, 333u, 1000u, 486u}) {
        const Bytes part = pieces.process(ByteView(whole).subspan(at, size * 2));
        joined.insert(joined.end(), part.begin(), part.end());
        at += size * 2;
    }
    ASSERT_EQ(at, whole.size());
    EXPECT_EQ(joined, expected);
}

TEST(StreamingTtsResampler, RemovesWhatTheTargetRateCannotCarry) {
    StreamingTtsResampler r(24000, 16000);
    r.process(sine(2400, 10000.0, 10000.0, 24000.0));  // fill the history
    const Bytes out = r.process(sine(2400, 10000.0, 10000.0, 24000.0, 2400));
    EXPECT_LT(rms(out), 200.0);  // 10 kHz would alias to 6 kHz
    StreamingTtsResampler pass(24000, 16000);
    pass.process(sine(2400, 10000.0, 1000.0, 24000.0));
    // A sine of amplitude 10000 has an RMS near 7071, so 1 kHz must keep over nine tenths of its
    // level while 10 kHz above drops below 3 percent.
    EXPECT_GT(rms(pass.process(sine(2400, 10000.0, 1000.0, 24000.0, 2400))), 6500.0);
}

TEST(StreamingTtsResampler, RefusesRatesAtOrBelowZeroAndPassesEqualRates) {
    for (auto [from, to] : {std::pair{0, 16000}, std::pair{24000, 0}, std::pair{-1, 16000}}) {
        try {
            StreamingTtsResampler r(from, to);
            ADD_FAILURE() << from << " -> " << to;
        } catch (const ValueError& e) {
            EXPECT_STREQ(e.what(), "sample rates must be positive");
        }
    }
    StreamingTtsResampler same(16000, 16000);
    const Bytes chunk = sine(101, 3000.0, 440.0, 16000.0);
    // Equal rates give the input back unchanged from the first sample, with no filter warm-up.
    EXPECT_EQ(same.process(chunk), chunk);
}

TEST(TelephoneOutboundConditioner, ScalesAConstantLevelOnceTheFilterIsFull) {
    TelephoneOutboundConditioner c(16000);
    const auto out = samples(c.process(constant(320, 10000)));
    ASSERT_EQ(out.size(), 320u);
    // The steady gain is 0.64, so 10000 becomes 6400. Sample 48 is the first to be free of the
    // zero history, 47 the last to feel it.
    for (std::size_t n = 48; n < out.size(); ++n) ASSERT_EQ(out[n], 6400) << n;
    EXPECT_NE(out[47], 6400);
    // The history carries on: the next chunk is steady from its first sample.
    const auto next = samples(c.process(constant(10, 10000)));
    EXPECT_EQ(next, std::vector<std::int16_t>(10, 6400));
}

TEST(TelephoneOutboundConditioner, BandLimitsForTheTelephoneAndNeverSaturates) {
    TelephoneOutboundConditioner c(16000);
    c.process(sine(1600, 30000.0, 6000.0, 16000.0));
    // The gain alone would leave an RMS of about 13600, so staying under 300 shows that the filter
    // removes 6 kHz.
    EXPECT_LT(rms(c.process(sine(1600, 30000.0, 6000.0, 16000.0, 1600))), 300.0);

    TelephoneOutboundConditioner speech(16000);
    speech.process(sine(1600, 32000.0, 500.0, 16000.0));
    const auto out = samples(speech.process(sine(1600, 32000.0, 500.0, 16000.0, 1600)));
    const auto peak = *std::max_element(out.begin(), out.end());
    // At 500 Hz a cycle is exactly 32 samples, so a sample lands on each crest and the maximum is
    // the true peak: 0.64 * 32000 = 20480.
    EXPECT_NEAR(peak, 0.64 * 32000.0, 400.0);

    try {
        TelephoneOutboundConditioner bad(0);
        ADD_FAILURE();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "sample_rate must be positive");
    }
}

TEST(SoftLimiter, ScalesLoudChunksAsAWholeAndStaysUnder21950) {
    const auto full = samples(apply_tts_headroom(constant(320, 32767)));
    EXPECT_EQ(full, std::vector<std::int16_t>(320, 21950));
    // The magnitude of -32768 does not fit in 16 bits, so this catches a peak search that
    // overflows at the negative end.
    const auto negative = samples(apply_tts_headroom(constant(320, -32768)));
    EXPECT_EQ(negative, std::vector<std::int16_t>(320, -21950));

    // One loud sample lowers the whole chunk.
    std::vector<std::int16_t> mixed(320, 1000);
    mixed[7] = 32767;
    const auto lowered = samples(apply_tts_headroom(pcm16::from_samples(mixed)));
    // The chunk is first scaled so that its peak of 32767 becomes 23000, and the curve then brings
    // 23000 down to 21950.
    EXPECT_EQ(lowered[7], 21950);
    EXPECT_EQ(lowered[0], 809);  // 1000 * 23000 / 32767 through the curve

    // A quiet chunk is lifted by about 1.153.
    EXPECT_EQ(samples(apply_tts_headroom(constant(4, 100)))[0], 115);

    // Whatever comes in, nothing leaves above 21950.
    const auto sweep = samples(apply_tts_headroom(sine(4000, 40000.0, 123.0, 16000.0)));
    for (auto s : sweep) ASSERT_LE(std::abs(int(s)), 21950);
    EXPECT_TRUE(apply_tts_headroom(Bytes{0x01}).empty());
}

}  // namespace
}  // namespace quorvel::backend
