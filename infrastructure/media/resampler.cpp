/*
 * Converts blocks of 16-bit samples between 8 kHz and 16 kHz with one shared low-pass kernel. Each
 * converter widens its samples to double, runs them through its own ContinuousLowPass and rounds
 * the result back with pcm16::from_real. The filter puts the last 30 inputs of the previous block
 * in front of the new one, so the blocks of a stream must go through the same converter in order,
 * with reset() before an unrelated stream.
 */
#include "infrastructure/media/resampler.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "infrastructure/media/pcm16.hpp"

namespace quorvel::infrastructure {

namespace {

double sinc(double x) {
    // The limit at zero. The quotient below would be 0/0 there, and the NaN in the middle tap
    // would reach every tap through the sum.
    if (x == 0.0) return 1.0;
    const double px = std::numbers::pi * x;
    return std::sin(px) / px;
}

}  // namespace

std::vector<double> build_resampler_kernel(std::size_t taps, double cutoff_hz, double sample_rate_hz) {
    // The cutoff as a fraction of half the sample rate: 2 * 3600 / 16000 = 0.45 for the G.711
    // kernel.
    const double fc = 2.0 * cutoff_hz / sample_rate_hz;
    const double centre = static_cast<double>((taps - 1) / 2);
    // A single tap would give a span of 0 and a NaN window; with 1 it gets the weight 0.08 and is
    // normalised back to 1.
    const double span = taps > 1 ? static_cast<double>(taps - 1) : 1.0;
    std::vector<double> kernel(taps);
    double sum = 0.0;
    for (std::size_t k = 0; k < taps; ++k) {
        const double n = static_cast<double>(k) - centre;
        const double window = 0.54 - 0.46 * std::cos(2.0 * std::numbers::pi * static_cast<double>(k) / span);
        kernel[k] = fc * sinc(fc * n) * window;
        sum += kernel[k];
    }
    for (double& tap : kernel) tap /= sum;
    return kernel;
}

const ResamplerKernel& resampler_kernel() {
    static const ResamplerKernel kernel = [] {
        const std::vector<double> taps =
            build_resampler_kernel(RESAMPLER_TAPS, RESAMPLER_CUTOFF_HZ, RESAMPLER_FILTER_RATE_HZ);
        ResamplerKernel out{};
        std::copy(taps.begin(), taps.end(), out.begin());
        return out;
    }();
    return kernel;
}

std::vector<double> ContinuousLowPass::filter(std::span<const double> block, double gain) {
    std::vector<double> out;
    filter_into(block, gain, out);
    return out;
}

namespace {

// out[o] = sum over k of (gain * h[k]) * x[o * step + k], each sum in tap order. Four outputs at a
// time: the four sums do not wait on each other, which a single running sum would. A second build
// for AVX2 (no FMA, so every product and sum rounds exactly as in the first) is chosen at start-up
// where the processor has it.
[[gnu::target_clones("avx2", "default")]] void fir_every(const double* h, std::size_t taps, double gain,
                                                         const double* x, std::size_t step, std::size_t outputs,
                                                         double* out) {
    std::size_t o = 0;
    for (; o + 4 <= outputs; o += 4) {
        const double* x0 = x + o * step;
        const double* x1 = x0 + step;
        const double* x2 = x1 + step;
        const double* x3 = x2 + step;
        double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
        for (std::size_t k = 0; k < taps; ++k) {
            const double g = gain * h[k];
            a0 += g * x0[k];
            a1 += g * x1[k];
            a2 += g * x2[k];
            a3 += g * x3[k];
        }
        out[o] = a0;
        out[o + 1] = a1;
        out[o + 2] = a2;
        out[o + 3] = a3;
    }
    // The last zero to three outputs. gain * h[k] is still multiplied first, so they round like
    // the groups of four.
    for (; o < outputs; ++o) {
        const double* xi = x + o * step;
        double acc = 0.0;
        for (std::size_t k = 0; k < taps; ++k) acc += gain * h[k] * xi[k];
        out[o] = acc;
    }
}

}  // namespace

void ContinuousLowPass::filter_every_into(std::span<const double> block, double gain, std::size_t step,
                                          std::vector<double>& out) {
    // Rounded up, because the first input always yields an output: 5 inputs at step 2 give 3, at
    // inputs 0, 2 and 4.
    out.resize((block.size() + step - 1) / step);
    if (block.empty()) return;
    const ResamplerKernel& h = resampler_kernel();
    extended_.assign(history_.begin(), history_.end());
    extended_.insert(extended_.end(), block.begin(), block.end());
    fir_every(h.data(), h.size(), gain, extended_.data(), step, out.size(), out.data());
    // Taken from the joined buffer and not from the block, which may be shorter than 30: after 10
    // new samples the history is the newest 20 old ones and those 10.
    std::copy(extended_.end() - static_cast<std::ptrdiff_t>(HISTORY), extended_.end(), history_.begin());
}

std::vector<std::int16_t> Upsampler8kTo16k::process(std::span<const std::int16_t> samples) {
    std::vector<std::int16_t> out;
    process_into(samples, out);
    return out;
}

void Upsampler8kTo16k::process_into(std::span<const std::int16_t> samples, std::vector<std::int16_t>& out) {
    out.clear();
    if (samples.empty()) return;
    // Every odd position stays 0. Half the samples then carry no energy, which the gain of 2 makes
    // up for.
    stuffed_.assign(samples.size() * 2, 0.0);
    for (std::size_t i = 0; i < samples.size(); ++i) stuffed_[2 * i] = samples[i];
    filter_.filter_into(stuffed_, 2.0, filtered_);
    out.resize(filtered_.size());
    for (std::size_t i = 0; i < filtered_.size(); ++i) out[i] = pcm16::from_real(filtered_[i]);
}

std::vector<std::int16_t> Downsampler16kTo8k::process(std::span<const std::int16_t> samples) {
    std::vector<std::int16_t> out;
    process_into(samples, out);
    return out;
}

void Downsampler16kTo8k::process_into(std::span<const std::int16_t> samples, std::vector<std::int16_t>& out) {
    out.clear();
    if (samples.size() < 2) return;
    // 7 samples use 6 and give 3. The dropped one does not enter the filter's history either.
    const std::size_t used = samples.size() - samples.size() % 2;
    input_.assign(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(used));
    filter_.filter_every_into(input_, 1.0, 2, filtered_);
    out.resize(filtered_.size());
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = pcm16::from_real(filtered_[i]);
}

}  // namespace quorvel::infrastructure
