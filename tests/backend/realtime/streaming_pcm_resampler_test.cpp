/*
 * Checks a streaming PCM16 resampler that interpolates linearly between input samples and is fed
 * its input in arbitrary chunks. Some tests pin output sizes and values worked out by hand.
 * Another feeds random chunks both to the resampler and to a plain reference written here, and
 * requires equal output after each one. The thread through them is the state kept between calls:
 * an output needs the input sample after it, so the tail of one chunk waits for the next.
 */
#include "backend/realtime/streaming_pcm_resampler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "common/errors.hpp"
#include "infrastructure/media/pcm16.hpp"
#include "tests/support/error_message.hpp"

namespace quorvel::backend {
namespace {

namespace pcm16 = infrastructure::pcm16;

Bytes samples(std::vector<std::int16_t> s) { return pcm16::from_samples(s); }

// A chunk of 640 bytes is 320 samples, and the step is 2/3. The first call may only use positions
// below index 319, so k runs from 0 to 478: 479 samples, 958 bytes. The next position, 319.33,
// leaves one sample buffered, so later calls span 320 whole steps between samples and give 480
// outputs, 960 bytes.
TEST(StreamingPCMResamplerTest, TwentyMillisecondChunksGive479ThenAlways480) {
    StreamingPCMResampler r(16000, 24000);
    const Bytes chunk(640, 0);
    EXPECT_EQ(r.process(chunk).size(), 958u);
    for (int i = 0; i < 50; ++i) ASSERT_EQ(r.process(chunk).size(), 960u) << "chunk " << i + 2;
}

TEST(StreamingPCMResamplerTest, InterpolatesAcrossChunkBoundariesWithoutSeams) {
    // A ramp cut into uneven chunks gives the same output as the ramp in one piece.
    std::vector<std::int16_t> ramp;
    for (int i = 0; i < 301; ++i) ramp.push_back(static_cast<std::int16_t>(i * 30));
    StreamingPCMResampler whole(16000, 24000);
    const auto expected = pcm16::to_samples(whole.process(samples(ramp)));
    StreamingPCMResampler pieces(16000, 24000);
    // The same pieces again into one reused buffer, which starts out holding stale bytes.
    StreamingPCMResampler reusing(16000, 24000);
    Bytes reused(4096, 0x55);
    std::vector<std::int16_t> got, got_reusing;
    std::size_t at = 0;
    // The sizes add up to the ramp's 301 samples. The leading 1 covers a call that cannot
    // interpolate anything yet.
    for (std::size_t n : {1u, 2u, 7u, 100u, 191u}) {
        const std::vector<std::int16_t> part(ramp.begin() + at, ramp.begin() + at + n);
        for (auto s : pcm16::to_samples(pieces.process(samples(part)))) got.push_back(s);
        // The one-sample piece yields no output, so process_into has to leave the buffer empty;
        // otherwise the stale 0x55 bytes would be read back as samples here.
        reusing.process_into(samples(part), reused);
        for (auto s : pcm16::to_samples(reused)) got_reusing.push_back(s);
        at += n;
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(got_reusing, expected);
    // Linear interpolation: x = k * 2/3, value 30 * x rounded half to even.
    ASSERT_GE(expected.size(), 4u);
    EXPECT_EQ(expected[0], 0);
    EXPECT_EQ(expected[1], 20);
    EXPECT_EQ(expected[2], 40);
    EXPECT_EQ(expected[3], 60);
    EXPECT_EQ(expected.size(), 450u);  // positions below index 300
}

// The definition, one output at a time: positions p + k·step strictly below the last buffered
// index, each interpolated and rounded half to even; the buffer then loses the whole samples the
// next position has passed.
class ReferenceResampler {
public:
    // The step is the distance in input samples between two outputs, for example 16000 / 24000 =
    // 0.667, or 6 for 48000 to 8000.
    ReferenceResampler(int in, int out) : step_(double(in) / double(out)) {}
    std::vector<std::int16_t> process(const std::vector<std::int16_t>& chunk) {
        for (auto s : chunk) buffer_.push_back(static_cast<float>(s));
        std::vector<std::int16_t> out;
        if (buffer_.size() < 2) return out;
        const double last = double(buffer_.size() - 1);
        double x = position_;
        // The bound is strict so that buffer_[i + 1] exists for each position used.
        while (x < last) {
            const auto i = static_cast<std::size_t>(x);
            const double a = buffer_[i], b = buffer_[i + 1];
            const double v = std::nearbyint(a + (b - a) * (x - double(i)));
            out.push_back(static_cast<std::int16_t>(std::clamp(v, -32768.0, 32767.0)));
            // The position is recomputed from the start rather than summed step by step, so
            // rounding errors do not pile up over a long chunk.
            x = position_ + double(out.size()) * step_;
        }
        if (!out.empty()) {
            // With a large step the next position can lie beyond the buffer. At step 6 with two
            // samples buffered, x ends at 6, only 2 samples can be dropped, and position_ becomes
            // 4, to be reached by later input.
            const auto drop = std::min(static_cast<std::size_t>(std::floor(x)), buffer_.size());
            buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(drop));
            position_ = x - double(drop);
        }
        return out;
    }

private:
    double step_;
    std::vector<float> buffer_;
    // Where the next output lies, counted from buffer_[0]; it changes only together with a drop
    // from the front of buffer_.
    double position_ = 0.0;
};

TEST(StreamingPCMResamplerTest, MatchesTheDefinitionForAnyRatesAndChunking) {
    // The fixed seed makes a failure repeatable with the same chunks.
    std::mt19937 random(7);
    const std::pair<int, int> rates[] = {{16000, 24000}, {8000, 24000}, {24000, 16000}, {44100, 24000},
                                         {16000, 16001}, {48000, 8000}, {11025, 24000}};
    for (const auto& [in, out] : rates) {
        StreamingPCMResampler tested(in, out);
        ReferenceResampler reference(in, out);
        Bytes reused;
        for (int chunk = 0; chunk < 300; ++chunk) {
            std::vector<std::int16_t> samples_in(random() % 700);
            // Maps 0..65535 onto the full signed range, -32768..32767.
            for (auto& s : samples_in) s = static_cast<std::int16_t>(static_cast<int>(random() % 65536) - 32768);
            if (samples_in.empty()) continue;  // an empty chunk is no input at all
            tested.process_into(samples(samples_in), reused);
            ASSERT_EQ(pcm16::to_samples(reused), reference.process(samples_in))
                << in << " -> " << out << ", chunk " << chunk << " of " << samples_in.size() << " samples";
        }
    }
}

TEST(StreamingPCMResamplerTest, OneSampleWaitsForTheNextChunk) {
    StreamingPCMResampler r(16000, 24000);
    EXPECT_TRUE(r.process(samples({1000})).empty());
    // The held 1000 joins the new samples, so positions 0, 0.67 and 1.33 fall below index 2 and
    // give 1000, 1666.67 and 2333.33 before rounding. Position 2 waits for a further sample.
    const auto out = pcm16::to_samples(r.process(samples({2000, 3000})));
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], 1000);
    EXPECT_EQ(out[1], 1667);
    EXPECT_EQ(out[2], 2333);
}

TEST(StreamingPCMResamplerTest, RoundsHalvesToEvenAndForgetsEverythingOnReset) {
    StreamingPCMResampler down(24000, 16000);
    // Step 1.5: positions 0 and 1.5 (halfway between 3 and 4 gives 3.5, rounded to the even 4).
    EXPECT_EQ(pcm16::to_samples(down.process(samples({1, 3, 4}))), (std::vector<std::int16_t>{1, 4}));
    down.reset();
    EXPECT_EQ(pcm16::to_samples(down.process(samples({32767, 32767, 32767}))), (std::vector<std::int16_t>{32767, 32767}));
    StreamingPCMResampler same(16000, 16000);
    // Equal rates hand the chunk back whole, including its last sample. The reference above would
    // return only 5 here and hold -5 back.
    EXPECT_EQ(same.process(samples({5, -5})), samples({5, -5}));
}

TEST(StreamingPCMResamplerTest, RefusesBadRatesAndOddChunks) {
    EXPECT_EQ(testing::error_message<ValueError>([] { StreamingPCMResampler(0, 24000); }),
              "input_sample_rate must be a positive integer.");
    EXPECT_EQ(testing::error_message<ValueError>([] { StreamingPCMResampler(16000, -1); }),
              "output_sample_rate must be a positive integer.");
    StreamingPCMResampler r(16000, 24000);
    EXPECT_EQ(testing::error_message<ValueError>([&] { r.process(Bytes(3, 0)); }), "PCM16 data is not sample-aligned.");
    // The refused chunk leaves the resampler usable, and an empty chunk is accepted and gives no
    // output.
    EXPECT_TRUE(r.process(Bytes{}).empty());
}

}  // namespace
}  // namespace quorvel::backend
