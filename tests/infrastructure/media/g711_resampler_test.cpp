/*
 * G.711 coding, PCM16 conversion and the 8/16 kHz resamplers are checked in two ways. The first
 * group compares results exactly with files that a Python script writes once for the whole suite,
 * feeding the resamplers in uneven chunks to prove that state carries over between calls. The
 * second group needs no outside program and tests properties such as silence, clipping, rounding,
 * kernel symmetry and the level of tones before and after filtering.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iterator>
#include <numbers>

#include "common/errors.hpp"
#include "infrastructure/media/g711.hpp"
#include "infrastructure/media/pcm16.hpp"
#include "infrastructure/media/resampler.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/peer_requirement.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_paths.hpp"

using namespace quorvel;
using namespace quorvel::infrastructure;

namespace {

// Reference data written by tests/support/g711_resampler_reference.py with Debian's Python, whose
// audioop module is an independent G.711 implementation.
class Reference : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, so the script is started a single time. What
    // it finds is kept in static members, and SetUp judges it anew for each test.
    static void SetUpTestSuite() {
        const std::string python = "/usr/bin/python3";
        // access returns 0 when the file exists and may be executed. On any other result dir_
        // stays null, so no test body may read a file after this.
        if (::access(python.c_str(), X_OK) != 0) {
            missing_ = "Debian's /usr/bin/python3 (with audioop)";
            return;
        }
        dir_ = std::make_unique<quorvel::testing::TempDir>();
        quorvel::testing::ChildProcess generator(
            {python, std::string(QUORVEL_SOURCE_ROOT) + "/tests/support/g711_resampler_reference.py", dir_->path()},
            *dir_ / "generator.log");
        generator_status_ = generator.wait();
        generator_log_ = generator.log();
    }
    static void TearDownTestSuite() { dir_.reset(); }

    // The missing interpreter has to be dealt with first: in that case the generator never ran and
    // its status is still -1, which the second check would report as a failed script.
    void SetUp() override {
        QUORVEL_REQUIRE_PEER(missing_.empty(), missing_);
        ASSERT_EQ(generator_status_, 0) << generator_log_;
    }

    // A file that cannot be opened yields empty data and no error, so a missing reference shows up
    // as a mismatch in the test that reads it.
    static Bytes read(const std::string& name) {
        std::ifstream in(*dir_ / name, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    static std::vector<std::int16_t> read_samples(const std::string& name) { return pcm16::to_samples(read(name)); }
    static std::vector<std::size_t> read_chunks(const std::string& name) {
        std::ifstream in(*dir_ / name);
        std::vector<std::size_t> sizes;
        // Reads numbers separated by white space and stops at the end of the file or at the first
        // text that is no number.
        for (std::size_t n; in >> n;) sizes.push_back(n);
        return sizes;
    }

    static inline std::unique_ptr<quorvel::testing::TempDir> dir_;
    // -1 means that the generator has not finished; success is 0.
    static inline int generator_status_ = -1;
    static inline std::string generator_log_;
    static inline std::string missing_;
};

std::vector<std::int16_t> every_sample() {
    std::vector<std::int16_t> all;
    // The counter is an int because an int16_t could never exceed 32767 and the loop would not
    // end. The order, from -32768 upwards, has to match that of the reference files.
    for (int s = -32768; s <= 32767; ++s) all.push_back(static_cast<std::int16_t>(s));
    return all;
}

Bytes every_code() {
    Bytes all;
    // An int again, as an 8-bit counter would wrap from 255 to 0 and never reach 256.
    for (int c = 0; c < 256; ++c) all.push_back(static_cast<std::uint8_t>(c));
    return all;
}

std::vector<std::int16_t> tone(double frequency, double rate, std::size_t count, double amplitude) {
    std::vector<std::int16_t> out(count);
    for (std::size_t i = 0; i < count; ++i) {
        // With 1000 Hz at a rate of 8000 and amplitude 10000, sample 1 is 7071 and sample 2 is
        // 10000. The amplitude must stay within 32767, or the cast would change the value.
        out[i] = static_cast<std::int16_t>(std::lround(amplitude * std::sin(2 * std::numbers::pi * frequency * i / rate)));
    }
    return out;
}

// Amplitude of the component at `frequency` (quadrature correlation over whole cycles).
double amplitude_at(std::span<const std::int16_t> samples, double frequency, double rate) {
    double re = 0, im = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        re += samples[i] * std::cos(2 * std::numbers::pi * frequency * i / rate);
        im += samples[i] * std::sin(2 * std::numbers::pi * frequency * i / rate);
    }
    // A sine of amplitude A sums to A * n / 2 against its own frequency, so doubling and dividing
    // by n gives A back. Using both sine and cosine makes the result independent of the phase,
    // which a filter shifts.
    return 2 * std::hypot(re, im) / static_cast<double>(samples.size());
}

}  // namespace

TEST_F(Reference, MuLawMatchesForEverySampleAndEveryCode) {
    EXPECT_EQ(g711::encode(g711::Law::mu_law, every_sample()), read("mu_encode.bin"));
    EXPECT_EQ(g711::decode(g711::Law::mu_law, every_code()), read_samples("mu_decode.bin"));
}

TEST_F(Reference, ALawMatchesForEverySampleAndEveryCode) {
    EXPECT_EQ(g711::encode(g711::Law::a_law, every_sample()), read("a_encode.bin"));
    EXPECT_EQ(g711::decode(g711::Law::a_law, every_code()), read_samples("a_decode.bin"));
}

TEST_F(Reference, KernelMatchesTheWindowedSinc) {
    const Bytes raw = read("kernel.bin");
    // The size is asserted before the copy, so memcpy cannot run past the array. The taps are then
    // compared for exact equality, without a tolerance.
    ASSERT_EQ(raw.size(), sizeof(ResamplerKernel));
    ResamplerKernel expected;
    std::memcpy(expected.data(), raw.data(), raw.size());
    EXPECT_EQ(resampler_kernel(), expected);
}

TEST_F(Reference, UpsamplerMatchesAcrossUnevenChunks) {
    const auto input = read_samples("up_in.bin");
    std::vector<std::int16_t> output;
    Upsampler8kTo16k upsampler;
    std::size_t pos = 0;
    for (std::size_t size : read_chunks("up_chunks.txt")) {
        // The sizes must add up to no more than the input, as subspan does not check its range.
        // The same object handles all chunks, since its history joins one chunk to the next.
        const auto chunk = upsampler.process(std::span(input).subspan(pos, size));
        EXPECT_EQ(chunk.size(), 2 * size);
        output.insert(output.end(), chunk.begin(), chunk.end());
        pos += size;
    }
    EXPECT_EQ(output, read_samples("up_out.bin"));
}

TEST_F(Reference, DownsamplerMatchesAcrossUnevenChunks) {
    const auto input = read_samples("down_in.bin");
    std::vector<std::int16_t> output;
    Downsampler16kTo8k downsampler;
    std::size_t pos = 0;
    for (std::size_t size : read_chunks("down_chunks.txt")) {
        const auto chunk = downsampler.process(std::span(input).subspan(pos, size));
        // The output length depends on this chunk alone: two chunks of 3 give 1 + 1 samples, not
        // 3, so an odd sample left over is not made up for in a later call.
        EXPECT_EQ(chunk.size(), size < 2 ? 0 : size / 2) << "chunk of " << size;
        output.insert(output.end(), chunk.begin(), chunk.end());
        pos += size;
    }
    EXPECT_EQ(output, read_samples("down_out.bin"));
}

TEST(G711, SilenceAndExtremes) {
    EXPECT_EQ(g711::linear_to_mu_law(0), g711::MU_LAW_SILENCE);
    EXPECT_EQ(g711::linear_to_a_law(0), g711::A_LAW_SILENCE);
    EXPECT_EQ(g711::silence(g711::Law::mu_law), 0xFF);
    EXPECT_EQ(g711::silence(g711::Law::a_law), 0xD5);
    // Mu-law codes are sent inverted, so 0xFF is zero and 0x00 the largest negative value. Setting
    // the top bit makes it positive, as 0x80 shows.
    EXPECT_EQ(g711::mu_law_to_linear(0xFF), 0);
    EXPECT_EQ(g711::mu_law_to_linear(0x00), -32124);
    EXPECT_EQ(g711::mu_law_to_linear(0x80), 32124);
    // A-law has no code for zero; its silence decodes to the smallest positive level, 8.
    EXPECT_EQ(g711::a_law_to_linear(0xD5), 8);
    EXPECT_EQ(g711::a_law_to_linear(0x2A), -32256);
    EXPECT_EQ(g711::a_law_to_linear(0xAA), 32256);
    // Decoding then encoding gives the code back (µ-law's two zeros aside).
    for (int c = 0; c < 256; ++c) {
        const auto code = static_cast<std::uint8_t>(c);
        // 0x7F is the negative zero: it decodes to 0, which encodes to 0xFF, so the round trip
        // cannot return it.
        if (code != 0x7F) {
            EXPECT_EQ(g711::linear_to_mu_law(g711::mu_law_to_linear(code)), code) << c;
        }
        EXPECT_EQ(g711::linear_to_a_law(g711::a_law_to_linear(code)), code) << c;
    }
}

TEST(Pcm16, LittleEndianSamplesRoundingAndClipping) {
    // The low byte comes first, so 0x00, 0x80 is 0x8000, or -32768, and 0xFF, 0x7F is 32767.
    const Bytes bytes{0x01, 0x00, 0xFF, 0xFF, 0x00, 0x80, 0xFF, 0x7F};
    const std::vector<std::int16_t> samples{1, -1, -32768, 32767};
    EXPECT_EQ(pcm16::to_samples(bytes), samples);
    EXPECT_EQ(pcm16::from_samples(samples), bytes);
    try {
        pcm16::to_samples(Bytes{1, 2, 3});
        // Reached only if the odd number of bytes was accepted.
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "PCM16 data is not sample-aligned.");
    }
    // Halves go to the even neighbour, so 0.5 gives 0 while 1.5 and 2.5 both give 2. Values
    // outside the range are clipped: 32767.5 would round to 32768 and ends at 32767.
    const std::pair<double, int> cases[] = {{0.5, 0},      {1.5, 2},       {2.5, 2},         {-0.5, 0},
                                            {-1.5, -2},    {0.49, 0},      {0.51, 1},        {40000.0, 32767},
                                            {32767.5, 32767}, {-32768.6, -32768}, {-99999.0, -32768}};
    for (const auto& [value, expected] : cases) EXPECT_EQ(pcm16::from_real(value), expected) << value;
    // NaN fails every comparison, so it needs a defined result; this pins it to the lower limit.
    EXPECT_EQ(pcm16::from_real(std::nan("")), -32768);
    // The whole range in eighths, and each half with its neighbours one step of the double away,
    // against the library's rounding and a plain clip.
    auto reference = [](double v) { return int(std::clamp(std::nearbyint(v), -32768.0, 32767.0)); };
    int mismatches = 0;
    // An eighth is exact in binary, so the sum gathers no error and v hits each half exactly. The
    // range runs past both limits of a 16-bit sample to include clipping.
    for (double v = -33000.0; v <= 33000.0; v += 0.125) {
        // Just below 0.5 the result must be 0. Adding 0.5 and rounding down would fail there,
        // because the sum itself rounds up to 1.
        for (const double x : {v, std::nextafter(v, -1e9), std::nextafter(v, 1e9)}) {
            // The counter rises on a mismatch alone, and only the first four are printed, so a
            // broken conversion does not flood the log.
            if (pcm16::from_real(x) != reference(x) && ++mismatches < 5) ADD_FAILURE() << std::setprecision(17) << x;
        }
    }
    EXPECT_EQ(mismatches, 0);
}

TEST(Resampler, KernelIsSymmetricWithUnitGainAtZeroHertz) {
    const auto& h = resampler_kernel();
    double sum = 0;
    for (double tap : h) sum += tap;
    // Taps that add up to 1 leave a constant signal at its level, which the next test relies on.
    EXPECT_NEAR(sum, 1.0, 1e-12);
    for (std::size_t k = 0; k < h.size(); ++k) EXPECT_NEAR(h[k], h[h.size() - 1 - k], 1e-15);
    EXPECT_EQ(std::max_element(h.begin(), h.end()) - h.begin(), 15);
}

TEST(Resampler, SilenceStaysSilentAndAConstantPassesUnchanged) {
    Upsampler8kTo16k up;
    // A PCMU idle payload decodes to zeros and reaches 16 kHz as 640 zero bytes.
    const auto decoded = g711::decode(g711::Law::mu_law, Bytes(160, 0xFF));
    EXPECT_EQ(pcm16::from_samples(up.process(decoded)), Bytes(640, 0));

    Downsampler16kTo8k down;
    const std::vector<std::int16_t> constant(320, 1234);
    down.process(constant);  // fills the history
    // With the history full of the same value the downsampler must return it exactly. The
    // upsampler below is allowed to be off by 1.
    EXPECT_EQ(down.process(constant), std::vector<std::int16_t>(160, 1234));

    Upsampler8kTo16k up2;
    const std::vector<std::int16_t> constant8k(160, -2000);
    // The output of this first call is dropped because it still mixes in the empty history from
    // before the signal.
    up2.process(constant8k);
    const auto out = up2.process(constant8k);
    for (auto s : out) EXPECT_NEAR(s, -2000, 1);
}

TEST(Resampler, PassesSpeechBandAndStopsWhatWouldAlias) {
    // 16 kHz -> 8 kHz: 1 kHz passes at its level, 6 kHz (which would fold to 2 kHz) is suppressed.
    // The first 160 outputs hold the filter's start-up and are left out.
    Downsampler16kTo8k pass;
    // 3520 inputs give 1760 outputs. Without the first 160, 1600 remain, which is 200 full cycles
    // of 1 kHz at 8 kHz, as the measurement needs.
    const auto kept = pass.process(tone(1000, 16000, 3520, 10000));
    EXPECT_NEAR(amplitude_at(std::span(kept).subspan(160), 1000, 8000), 10000, 300);
    Downsampler16kTo8k stop;
    const auto removed = stop.process(tone(6000, 16000, 3520, 10000));
    // Measured at 2 kHz because that is where a 6 kHz tone would land after halving the rate. The
    // limit is 3 percent of the original level.
    EXPECT_LT(amplitude_at(std::span(removed).subspan(160), 2000, 8000), 300);

    // 8 kHz -> 16 kHz: a 1 kHz tone keeps its level and its 7 kHz image is suppressed.
    Upsampler8kTo16k up;
    const auto upsampled = up.process(tone(1000, 8000, 1760, 10000));
    ASSERT_EQ(upsampled.size(), 3520u);
    // The 320 samples left out last as long as 160 at 8 kHz, and the 3200 kept hold whole cycles
    // of both 1 kHz and 7 kHz.
    const auto settled = std::span(upsampled).subspan(320);
    EXPECT_NEAR(amplitude_at(settled, 1000, 16000), 10000, 300);
    EXPECT_LT(amplitude_at(settled, 7000, 16000), 300);
}

TEST(Resampler, ResetForgetsTheHistory) {
    Downsampler16kTo8k down;
    down.process(std::vector<std::int16_t>(320, 30000));
    down.reset();
    // Two zeros give one output. It can be 0 only if nothing of the loud signal is left in the
    // history.
    EXPECT_EQ(down.process(std::vector<std::int16_t>(2, 0)), std::vector<std::int16_t>{0});
    // A single sample is too short for an output, so the result is empty and not an error.
    EXPECT_TRUE(down.process(std::vector<std::int16_t>{5}).empty());
    Upsampler8kTo16k up;
    EXPECT_TRUE(up.process({}).empty());
}
