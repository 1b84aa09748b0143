#include "backend/realtime/audio_conditioning.hpp"

#include <algorithm>
#include <cmath>
#include <span>

#include "common/errors.hpp"
#include "infrastructure/media/pcm16.hpp"
#include "infrastructure/media/resampler.hpp"

namespace quorvel::backend {

namespace pcm = infrastructure::pcm16;

namespace {

constexpr double OUTPUT_NOISE_GATE_RMS = 72.0;
constexpr double SPEECH_PEAK_FACTOR = 4.0;
constexpr double LIMITER_CEILING = 23000.0;
constexpr double LIMITER_DRIVE = 1.15;
constexpr double LIMITER_SCALE = 26868.94;
constexpr double FULL_SCALE = 32768.0;
constexpr double RESAMPLER_MAX_CUTOFF_HZ = 7200.0;
constexpr double RESAMPLER_CUTOFF_FRACTION = 0.45;

// The whole samples of a chunk: an odd trailing byte is not part of any sample.
std::size_t sample_count(ByteView pcm16) { return pcm16.size() / 2; }

// The squares of 16-bit samples are integers below 2^31, so an integer sum is the exact sum the
// real-valued definition asks for, in any order: the compiler may take several samples at once.
double rms_of(ByteView pcm16) {
    const std::size_t n = sample_count(pcm16);
    std::int64_t sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t s = pcm::sample_at(pcm16, i);
        sum += s * s;
    }
    return std::sqrt(static_cast<double>(sum) / static_cast<double>(n));
}

// The gates keep a chunk at or above the threshold as it is and silence the rest at equal length.
void gate_in_place(Bytes& pcm16, double threshold) {
    pcm16.resize(pcm16.size() - pcm16.size() % 2);
    if (pcm16.empty()) return;
    const double rms = rms_of(pcm16);
    if (!std::isfinite(rms) || rms < threshold) std::fill(pcm16.begin(), pcm16.end(), 0);
}

Bytes gate(ByteView pcm16, double threshold) {
    Bytes out(pcm16.begin(), pcm16.end());
    gate_in_place(out, threshold);
    return out;
}

// y[n] = sum over k of h[k] * x[n - k], where inputs before the chunk come from `history`; the
// history then becomes the last (taps - 1) samples of history and chunk together. The outputs are
// appended to `out`; `work` is scratch space that the caller keeps from chunk to chunk.
// A second build for AVX2 (no FMA, so every product and sum rounds exactly as in the first) is
// chosen at start-up where the processor has it.
[[gnu::target_clones("avx2", "default")]] void convolve(const std::vector<double>& kernel, std::vector<double>& history,
                                                        ByteView chunk, std::vector<double>& work,
                                                        std::vector<double>& out) {
    const std::size_t taps = kernel.size();
    const std::size_t n_samples = sample_count(chunk);
    work.assign(history.begin(), history.end());
    for (std::size_t i = 0; i < n_samples; ++i) work.push_back(static_cast<double>(pcm::sample_at(chunk, i)));
    const std::size_t first = out.size();
    out.resize(first + n_samples);
    // Four outputs at a time: each still sums its products in tap order (identical results), but
    // the four sums do not wait on each other, which a single running sum would.
    const double* h = kernel.data();
    std::size_t n = 0;
    for (; n + 4 <= n_samples; n += 4) {
        const double* x = work.data() + n + taps - 1;  // x[j] is x[n + j]
        double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
        for (std::size_t k = 0; k < taps; ++k) {
            const double* xk = x - k;
            a0 += h[k] * xk[0];
            a1 += h[k] * xk[1];
            a2 += h[k] * xk[2];
            a3 += h[k] * xk[3];
        }
        out[first + n] = a0;
        out[first + n + 1] = a1;
        out[first + n + 2] = a2;
        out[first + n + 3] = a3;
    }
    for (; n < n_samples; ++n) {
        const std::size_t at = n + taps - 1;  // index of x[n] in `work`
        double acc = 0.0;
        for (std::size_t k = 0; k < taps; ++k) acc += h[k] * work[at - k];
        out[first + n] = acc;
    }
    std::copy(work.end() - static_cast<std::ptrdiff_t>(history.size()), work.end(), history.begin());
}

// Rounded, clipped and written as PCM16 into the caller's buffer.
void to_bytes_into(std::span<const double> values, Bytes& out) {
    out.resize(values.size() * 2);
    for (std::size_t i = 0; i < values.size(); ++i) pcm::store_sample(out.data() + 2 * i, pcm::from_real(values[i]));
}

}  // namespace

bool has_speech_energy(ByteView pcm16, double rms_threshold) {
    if (pcm16.size() < 2) return false;
    const std::size_t n = sample_count(pcm16);
    // Each single-precision square is an integer below 2^31 and their double sum stays exact far
    // beyond any chunk's length, so four running sums give the very same total as one, sooner.
    double sums[4] = {0.0, 0.0, 0.0, 0.0};
    int peak = 0;
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        for (std::size_t j = 0; j < 4; ++j) {
            const int sample = pcm::sample_at(pcm16, i + j);
            const auto value = static_cast<float>(sample);
            sums[j] += static_cast<double>(value * value);
            peak = std::max(peak, sample < 0 ? -sample : sample);
        }
    }
    for (; i < n; ++i) {
        const int sample = pcm::sample_at(pcm16, i);
        const auto value = static_cast<float>(sample);
        sums[0] += static_cast<double>(value * value);
        peak = std::max(peak, sample < 0 ? -sample : sample);
    }
    const double sum = (sums[0] + sums[1]) + (sums[2] + sums[3]);
    const auto rms = static_cast<float>(std::sqrt(static_cast<float>(sum / static_cast<double>(n))));
    const auto threshold = static_cast<float>(rms_threshold);
    return rms >= threshold || static_cast<float>(peak) >= static_cast<float>(SPEECH_PEAK_FACTOR) * threshold;
}

Bytes prepare_realtime_input_pcm(ByteView pcm16, double silence_rms) { return gate(pcm16, silence_rms); }

Bytes suppress_realtime_output_noise(ByteView pcm16) { return gate(pcm16, OUTPUT_NOISE_GATE_RMS); }

void suppress_realtime_output_noise_in_place(Bytes& pcm16) { gate_in_place(pcm16, OUTPUT_NOISE_GATE_RMS); }

Bytes apply_tts_headroom(ByteView pcm16) {
    Bytes out;
    apply_tts_headroom_into(pcm16, out);
    return out;
}

void apply_tts_headroom_into(ByteView pcm16, Bytes& out) {
    const std::size_t n = sample_count(pcm16);
    out.clear();
    if (n == 0) return;
    double peak = 0.0;
    for (std::size_t i = 0; i < n; ++i) peak = std::max(peak, std::fabs(static_cast<double>(pcm::sample_at(pcm16, i))));
    const double scale = peak > LIMITER_CEILING ? LIMITER_CEILING / peak : 1.0;
    const double norm = std::tanh(LIMITER_DRIVE);
    out.resize(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        const double x = static_cast<double>(pcm::sample_at(pcm16, i)) * scale;
        pcm::store_sample(out.data() + 2 * i, pcm::from_real(LIMITER_SCALE * std::tanh(LIMITER_DRIVE * x / FULL_SCALE) / norm));
    }
}

StreamingTtsResampler::StreamingTtsResampler(int source_rate, int target_rate)
    : source_rate_(source_rate), target_rate_(target_rate) {
    if (source_rate <= 0 || target_rate <= 0) throw ValueError("sample rates must be positive");
    step_ = static_cast<double>(source_rate) / static_cast<double>(target_rate);
    const double cutoff = std::min(RESAMPLER_MAX_CUTOFF_HZ, RESAMPLER_CUTOFF_FRACTION * target_rate);
    kernel_ = infrastructure::build_resampler_kernel(FIR_TAPS, cutoff, source_rate);
    history_.assign(FIR_TAPS - 1, 0.0);
}

Bytes StreamingTtsResampler::process(ByteView pcm16) {
    Bytes out;
    process_into(pcm16, out);
    return out;
}

void StreamingTtsResampler::process_into(ByteView pcm16, Bytes& result) {
    result.clear();
    const std::size_t used = pcm16.size() - pcm16.size() % 2;
    if (used == 0) return;
    if (source_rate_ == target_rate_) {
        result.assign(pcm16.begin(), pcm16.begin() + static_cast<std::ptrdiff_t>(used));
        return;
    }

    convolve(kernel_, history_, pcm16, work_, buffered_);
    if (buffered_.size() < 2) return;

    const auto last_index = static_cast<double>(buffered_.size() - 1);
    std::vector<double>& out = work_;
    out.clear();
    double x = position_;
    double last_position = -1.0;
    while (x < last_index) {
        const auto base = static_cast<std::size_t>(x);  // x is never negative: truncation is its floor
        const double fraction = x - static_cast<double>(base);
        out.push_back(buffered_[base] + (buffered_[base + 1] - buffered_[base]) * fraction);
        last_position = x;
        x = position_ + static_cast<double>(out.size()) * step_;
    }
    if (out.empty()) return;

    const double next = last_position + step_;
    const double whole = std::floor(next);
    const auto consumed = std::min(buffered_.size(), static_cast<std::size_t>(whole));
    buffered_.erase(buffered_.begin(), buffered_.begin() + static_cast<std::ptrdiff_t>(consumed));
    position_ = next - whole;
    to_bytes_into(out, result);
}

TelephoneOutboundConditioner::TelephoneOutboundConditioner(int sample_rate) : sample_rate_(sample_rate) {
    if (sample_rate <= 0) throw ValueError("sample_rate must be positive");
    kernel_ = infrastructure::build_resampler_kernel(FIR_TAPS, CUTOFF_HZ, sample_rate);
    history_.assign(FIR_TAPS - 1, 0.0);
}

Bytes TelephoneOutboundConditioner::process(ByteView pcm16) {
    Bytes out;
    process_into(pcm16, out);
    return out;
}

void TelephoneOutboundConditioner::process_into(ByteView pcm16, Bytes& out) {
    out.clear();
    if (sample_count(pcm16) == 0) return;
    filtered_.clear();
    convolve(kernel_, history_, pcm16, work_, filtered_);
    for (double& y : filtered_) y *= LINEAR_GAIN;
    to_bytes_into(filtered_, out);
}

}  // namespace quorvel::backend
