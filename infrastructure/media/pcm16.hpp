#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/bytes.hpp"

// Signed 16-bit little-endian mono PCM, the form in which audio crosses the media session.
namespace quorvel::infrastructure::pcm16 {

// Refuses an odd number of bytes with ValueError "PCM16 data is not sample-aligned.".
std::vector<std::int16_t> to_samples(ByteView data);
Bytes from_samples(std::span<const std::int16_t> samples);
// The same into the caller's buffer (resized to fit), which the per-packet path reuses.
void to_samples_into(ByteView data, std::vector<std::int16_t>& out);
void from_samples_into(std::span<const std::int16_t> samples, Bytes& out);

// Rounds to the nearest integer (halves to the even neighbour) and clips to the 16-bit range.
// Inline: every filtered sample of every call goes through it.
inline std::int16_t from_real(double value) {
    if (!(value >= -32768.5)) return -32768;  // NaN lands here too
    if (value >= 32767.5) return 32767;
    // Adding and taking away 1.5 * 2^52 leaves no fraction bits, so the sum is rounded to a whole
    // number in the default rounding mode (to nearest, ties to even), exactly as nearbyint does,
    // without a library call; exact for the clipped range.
    constexpr double ROUNDING = 6755399441055744.0;
    return static_cast<std::int16_t>((value + ROUNDING) - ROUNDING);
}
std::vector<std::int16_t> from_reals(std::span<const double> values);

// One sample read from, or written to, its two little-endian bytes: for stages that work in buffers
// of their own rather than converting whole chunks.
inline std::int16_t sample_at(ByteView data, std::size_t index) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(data[2 * index] | (data[2 * index + 1] << 8)));
}
inline void store_sample(std::uint8_t* at, std::int16_t sample) {
    const auto u = static_cast<std::uint16_t>(sample);
    at[0] = static_cast<std::uint8_t>(u & 0xFF);
    at[1] = static_cast<std::uint8_t>(u >> 8);
}

}  // namespace quorvel::infrastructure::pcm16
