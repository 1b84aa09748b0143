#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/bytes.hpp"

// ITU-T G.711 µ-law (PCMU) and A-law (PCMA): one octet per 16-bit linear sample, by the standard
// segment tables (the same conversion as the classic Sun reference coder).
namespace quorvel::infrastructure::g711 {

enum class Law { mu_law, a_law };

// The encodings of a zero sample, sent as silence.
constexpr std::uint8_t MU_LAW_SILENCE = 0xFF;
constexpr std::uint8_t A_LAW_SILENCE = 0xD5;

std::uint8_t linear_to_mu_law(std::int16_t sample);
std::int16_t mu_law_to_linear(std::uint8_t code);
std::uint8_t linear_to_a_law(std::int16_t sample);
std::int16_t a_law_to_linear(std::uint8_t code);

constexpr std::uint8_t silence(Law law) { return law == Law::mu_law ? MU_LAW_SILENCE : A_LAW_SILENCE; }

Bytes encode(Law law, std::span<const std::int16_t> samples);
std::vector<std::int16_t> decode(Law law, ByteView codes);
// The same into the caller's buffers, which the per-packet path reuses: `out` holds one octet per
// sample (it must be at least as long); `decode_into` resizes `out` to the number of codes.
void encode_into(Law law, std::span<const std::int16_t> samples, std::span<std::uint8_t> out);
void decode_into(Law law, ByteView codes, std::vector<std::int16_t>& out);

}  // namespace quorvel::infrastructure::g711
