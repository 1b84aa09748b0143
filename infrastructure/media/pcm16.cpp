/*
 * Converts between little-endian PCM16 bytes and native samples by assembling the bytes
 * explicitly, so the result does not depend on the machine's byte order; the returning forms wrap
 * the `_into` forms.
 */
#include "infrastructure/media/pcm16.hpp"

#include <cmath>

#include "common/errors.hpp"

namespace quorvel::infrastructure::pcm16 {

std::vector<std::int16_t> to_samples(ByteView data) {
    std::vector<std::int16_t> samples;
    to_samples_into(data, samples);
    return samples;
}

void to_samples_into(ByteView data, std::vector<std::int16_t>& out) {
    // Tested before the resize, so a refused chunk leaves the caller's buffer as it was.
    if (data.size() % 2 != 0) throw ValueError("PCM16 data is not sample-aligned.");
    out.resize(data.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        // Going through the unsigned type keeps the bit pattern and restores the sign: bytes FE FF
        // give 0xFFFE, which is -2.
        out[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(data[2 * i] | (data[2 * i + 1] << 8)));
    }
}

Bytes from_samples(std::span<const std::int16_t> samples) {
    Bytes out;
    from_samples_into(samples, out);
    return out;
}

void from_samples_into(std::span<const std::int16_t> samples, Bytes& out) {
    out.resize(samples.size() * 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const auto u = static_cast<std::uint16_t>(samples[i]);
        out[2 * i] = static_cast<std::uint8_t>(u & 0xFF);
        out[2 * i + 1] = static_cast<std::uint8_t>(u >> 8);
    }
}

std::vector<std::int16_t> from_reals(std::span<const double> values) {
    std::vector<std::int16_t> out(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) out[i] = from_real(values[i]);
    return out;
}

}  // namespace quorvel::infrastructure::pcm16
