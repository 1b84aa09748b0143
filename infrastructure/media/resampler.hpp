#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

// Conversion between the 8 kHz of G.711 and the 16 kHz PCM of the rest of the system: a 31-tap
// Hamming-windowed sinc low-pass at 3600 Hz, run continuously across blocks so that packet
// boundaries add no discontinuity.
namespace quorvel::infrastructure {

constexpr int RESAMPLER_TAPS = 31;
constexpr double RESAMPLER_CUTOFF_HZ = 3600.0;
constexpr double RESAMPLER_FILTER_RATE_HZ = 16000.0;

using ResamplerKernel = std::array<double, RESAMPLER_TAPS>;

// A Hamming-windowed sinc low-pass of `taps` taps (odd) centred on the middle tap, for a signal
// sampled at `sample_rate_hz`, normalised to a gain of exactly 1 at 0 Hz. The G.711 conversion and
// the phone bridge's output filters are all built by it.
std::vector<double> build_resampler_kernel(std::size_t taps, double cutoff_hz, double sample_rate_hz);

// The G.711 conversion's kernel (31 taps, 3600 Hz at 16 kHz). Built once.
const ResamplerKernel& resampler_kernel();

// One direction's filter: keeps the last 30 inputs of the previous block.
class ContinuousLowPass {
public:
    static constexpr std::size_t HISTORY = RESAMPLER_TAPS - 1;

    // Output sample i = sum over k of gain * h[k] * (history ++ block)[i + k]; as many outputs as inputs.
    std::vector<double> filter(std::span<const double> block, double gain);
    // The same into `out` (resized to the block's length), with no allocation once its capacity
    // and the filter's own working buffer have grown to the block's size.
    void filter_into(std::span<const double> block, double gain, std::vector<double>& out) {
        filter_every_into(block, gain, 1, out);
    }
    // Only every `step`-th output from the first (the others would be thrown away by a decimator);
    // each is computed exactly as `filter` would, and the history still takes every input.
    void filter_every_into(std::span<const double> block, double gain, std::size_t step, std::vector<double>& out);
    void reset() { history_.fill(0.0); }
    const std::array<double, HISTORY>& history() const { return history_; }

private:
    std::array<double, HISTORY> history_{};
    std::vector<double> extended_;  // history followed by the block, reused
};

// 8 kHz to 16 kHz: zero stuffing, then the low-pass with gain 2. n samples give 2n.
class Upsampler8kTo16k {
public:
    std::vector<std::int16_t> process(std::span<const std::int16_t> samples);
    // Into `out` (resized), reusing the converter's working buffers from block to block.
    void process_into(std::span<const std::int16_t> samples, std::vector<std::int16_t>& out);
    void reset() { filter_.reset(); }

private:
    ContinuousLowPass filter_;
    std::vector<double> stuffed_;
    std::vector<double> filtered_;
};

// 16 kHz to 8 kHz: the low-pass with gain 1, then every second output from the first.
// Fewer than 2 samples give nothing; an odd last sample is dropped. n samples give n / 2.
class Downsampler16kTo8k {
public:
    std::vector<std::int16_t> process(std::span<const std::int16_t> samples);
    // Into `out` (resized), reusing the converter's working buffers from block to block.
    void process_into(std::span<const std::int16_t> samples, std::vector<std::int16_t>& out);
    void reset() { filter_.reset(); }

private:
    ContinuousLowPass filter_;
    std::vector<double> input_;
    std::vector<double> filtered_;
};

}  // namespace quorvel::infrastructure
