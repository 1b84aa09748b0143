#include "backend/realtime/streaming_pcm_resampler.hpp"

#include <algorithm>
#include <cmath>

#include "common/errors.hpp"
#include "infrastructure/media/pcm16.hpp"

namespace quorvel::backend {

namespace pcm16 = infrastructure::pcm16;

StreamingPCMResampler::StreamingPCMResampler(int input_sample_rate, int output_sample_rate)
    : input_rate_(input_sample_rate), output_rate_(output_sample_rate) {
    if (input_sample_rate <= 0) throw ValueError("input_sample_rate must be a positive integer.");
    if (output_sample_rate <= 0) throw ValueError("output_sample_rate must be a positive integer.");
    step_ = static_cast<double>(input_sample_rate) / static_cast<double>(output_sample_rate);
}

Bytes StreamingPCMResampler::process(ByteView chunk) {
    Bytes out;
    process_into(chunk, out);
    return out;
}

void StreamingPCMResampler::process_into(ByteView chunk, Bytes& out) {
    out.clear();
    if (chunk.empty()) return;
    if (chunk.size() % 2 != 0) throw ValueError("PCM16 data is not sample-aligned.");
    if (input_rate_ == output_rate_) {
        out.assign(chunk.begin(), chunk.end());
        return;
    }
    const std::size_t samples = chunk.size() / 2;
    const std::size_t kept = buffer_.size();
    buffer_.resize(kept + samples);
    float* appended = buffer_.data() + kept;
    for (std::size_t i = 0; i < samples; ++i) appended[i] = static_cast<float>(pcm16::sample_at(chunk, i));
    if (buffer_.size() < 2) return;

    // Positions p, p + step, ... strictly below the last buffered sample's index; each computed from
    // p so that no rounding accumulates across a long chunk. The positions only grow with k, so the
    // count is the first k whose position reaches the last index: estimated, then settled exactly.
    const double last = static_cast<double>(buffer_.size() - 1);
    const auto position_of = [this](std::size_t k) { return position_ + static_cast<double>(k) * step_; };
    auto count = static_cast<std::size_t>(std::max(0.0, std::ceil((last - position_) / step_)));
    while (count > 0 && !(position_of(count - 1) < last)) --count;
    while (position_of(count) < last) ++count;
    out.resize(2 * count);
    const float* buffered = buffer_.data();
    std::uint8_t* written = out.data();
    for (std::size_t k = 0; k < count; ++k) {
        const double x = position_of(k);
        const auto i = static_cast<std::size_t>(x);  // x is never negative: truncation is its floor
        const double a = buffered[i];
        const double b = buffered[i + 1];
        pcm16::store_sample(written + 2 * k, pcm16::from_real(a + (b - a) * (x - static_cast<double>(i))));
    }
    if (count > 0) {
        // The last output position plus the step.
        const double x = position_of(count);
        const auto drop = std::min(static_cast<std::size_t>(std::floor(x)), buffer_.size());
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(drop));
        position_ = x - static_cast<double>(drop);
    }
}

void StreamingPCMResampler::reset() {
    buffer_.clear();
    position_ = 0.0;
}

}  // namespace quorvel::backend
