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

// Rounds to the nearest integer (halves to the even neighbour) and clips to the 16-bit range.
std::int16_t from_real(double value);
std::vector<std::int16_t> from_reals(std::span<const double> values);

}  // namespace quorvel::infrastructure::pcm16
