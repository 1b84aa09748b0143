/*
 * Converts audio between 16-bit linear samples and one-byte µ-law or A-law codes. Encoding is
 * computed per sample: the magnitude's segment is found, then sign, segment and four mantissa bits
 * are packed together. Decoding is a lookup in 256-entry tables filled at compile time from the
 * decode formulas. The buffer functions choose the law once per call, and the allocating ones
 * delegate to their `_into` forms.
 */
#include "infrastructure/media/g711.hpp"

#include <array>

namespace quorvel::infrastructure::g711 {

namespace {

// Upper ends of the magnitude segments: µ-law on 14-bit values (with its bias added), A-law on 13-bit.
constexpr std::array<int, 8> MU_SEGMENT_ENDS = {0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF, 0x1FFF};
constexpr std::array<int, 8> A_SEGMENT_ENDS = {0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF};
constexpr int MU_BIAS = 0x84;

// Index of the first segment whose upper end reaches the magnitude; 8 means it lies beyond the
// last one, which the encoders turn into the largest code.
constexpr int segment_of(int magnitude, const std::array<int, 8>& ends) {
    for (int i = 0; i < 8; ++i) {
        if (magnitude <= ends[static_cast<std::size_t>(i)]) return i;
    }
    return 8;
}

constexpr std::int16_t mu_decode(std::uint8_t code) {
    const int u = static_cast<std::uint8_t>(~code);
    // Code 0xCE inverts to 0x31, mantissa 1 in segment 3: (8 + 132) << 3 = 1120, and taking the
    // bias off again gives 988.
    int t = ((u & 0x0F) << 3) + MU_BIAS;
    t <<= (u & 0x70) >> 4;
    return static_cast<std::int16_t>((u & 0x80) ? (MU_BIAS - t) : (t - MU_BIAS));
}

constexpr std::int16_t a_decode(std::uint8_t code) {
    const int a = code ^ 0x55;
    int t = (a & 0x0F) << 4;
    const int segment = (a & 0x70) >> 4;
    if (segment == 0) {
        // Half a step of 16 puts the result mid-interval, so the silence code 0xD5 decodes to 8,
        // not 0.
        t += 8;
    } else {
        t += 0x108;
        if (segment > 1) t <<= segment - 1;
    }
    return static_cast<std::int16_t>((a & 0x80) ? t : -t);
}

template <std::int16_t (*Decode)(std::uint8_t)>
constexpr std::array<std::int16_t, 256> decode_table() {
    std::array<std::int16_t, 256> table{};
    for (int i = 0; i < 256; ++i) table[static_cast<std::size_t>(i)] = Decode(static_cast<std::uint8_t>(i));
    return table;
}

constexpr auto MU_TABLE = decode_table<mu_decode>();
constexpr auto A_TABLE = decode_table<a_decode>();

}  // namespace

std::uint8_t linear_to_mu_law(std::int16_t sample) {
    int value = sample >> 2;  // 14-bit
    int mask = 0xFF;
    if (value < 0) {
        value = -value;
        mask = 0x7F;
    }
    // The bias is 33 here because the value has already lost two bits. Sample 1000 becomes 250 +
    // 33 = 283, segment 3, mantissa 1, hence 0x31 ^ 0xFF = 0xCE.
    value += MU_BIAS >> 2;
    const int segment = segment_of(value, MU_SEGMENT_ENDS);
    if (segment >= 8) return static_cast<std::uint8_t>(0x7F ^ mask);
    return static_cast<std::uint8_t>(((segment << 4) | ((value >> (segment + 1)) & 0x0F)) ^ mask);
}

std::int16_t mu_law_to_linear(std::uint8_t code) { return MU_TABLE[code]; }

std::uint8_t linear_to_a_law(std::int16_t sample) {
    int value = sample >> 3;  // 13-bit
    int mask = 0xD5;
    if (value < 0) {
        mask = 0x55;
        // Maps -4096..-1 to 4095..0, so full-scale negative input still fits the last segment.
        value = -value - 1;
    }
    const int segment = segment_of(value, A_SEGMENT_ENDS);
    if (segment >= 8) return static_cast<std::uint8_t>(0x7F ^ mask);
    int code = segment << 4;
    // Segments 0 and 1 share one step size, hence the same shift. Sample 1000 becomes 125, segment
    // 2, mantissa 15: 0x2F ^ 0xD5 = 0xFA.
    code |= (segment < 2 ? (value >> 1) : (value >> segment)) & 0x0F;
    return static_cast<std::uint8_t>(code ^ mask);
}

std::int16_t a_law_to_linear(std::uint8_t code) { return A_TABLE[code]; }

Bytes encode(Law law, std::span<const std::int16_t> samples) {
    Bytes out(samples.size());
    encode_into(law, samples, out);
    return out;
}

void encode_into(Law law, std::span<const std::int16_t> samples, std::span<std::uint8_t> out) {
    if (law == Law::mu_law) {
        for (std::size_t i = 0; i < samples.size(); ++i) out[i] = linear_to_mu_law(samples[i]);
    } else {
        for (std::size_t i = 0; i < samples.size(); ++i) out[i] = linear_to_a_law(samples[i]);
    }
}

std::vector<std::int16_t> decode(Law law, ByteView codes) {
    std::vector<std::int16_t> out;
    decode_into(law, codes, out);
    return out;
}

void decode_into(Law law, ByteView codes, std::vector<std::int16_t>& out) {
    const auto& table = law == Law::mu_law ? MU_TABLE : A_TABLE;
    out.resize(codes.size());
    for (std::size_t i = 0; i < codes.size(); ++i) out[i] = table[codes[i]];
}

}  // namespace quorvel::infrastructure::g711
