/*
 * Converts between raw bytes and base64 text in two alphabets, with or without padding. Encoding
 * grows the caller's string to the padded size, writes through a pointer and trims what was not
 * used. Both decoding entry points share one template, which looks characters up in tables built
 * at compile time and stops at the first rule the text breaks. Nothing here keeps mutable state
 * between calls.
 */
#include "common/base64.hpp"

#include <array>
#include <cstdint>

namespace quorvel {

namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using DecodeTable = std::array<std::int8_t, 256>;

// Inverts an alphabet: in the standard one 'A' maps to 0 and '/' to 63. '=' is in neither
// alphabet, so a pad left inside the text is refused like any foreign character.
constexpr DecodeTable make_table(std::string_view alphabet) {
    DecodeTable table{};
    // Zero cannot mark an invalid character, because it is the value of 'A'.
    for (auto& v : table) v = -1;
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return table;
}

constexpr DecodeTable kStandardTable = make_table(kStandard);
constexpr DecodeTable kUrlSafeTable = make_table(kUrlSafe);

}  // namespace

// `bytes` must not view into `out`: the resize may move the buffer and leave the view dangling.
void base64_encode_append(std::string& out, std::string_view bytes, Base64Alphabet alphabet, Base64Padding padding) {
    const std::string_view digits = alphabet == Base64Alphabet::standard ? kStandard : kUrlSafe;
    const std::size_t start = out.size();
    // Room for the padded form, four characters per started group of three bytes: 4 bytes reserve
    // 8.
    out.resize(start + (bytes.size() + 2) / 3 * 4);
    char* o = out.data() + start;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The casts to unsigned stop a byte of 0x80 or above from sign-extending over its
        // neighbours. "Man" gives 0x4D616E, split into 19, 22, 5, 46, which is "TWFu".
        std::uint32_t v = (static_cast<std::uint8_t>(bytes[i]) << 16) | (static_cast<std::uint8_t>(bytes[i + 1]) << 8) |
                          static_cast<std::uint8_t>(bytes[i + 2]);
        *o++ = digits[(v >> 18) & 63];
        *o++ = digits[(v >> 12) & 63];
        *o++ = digits[(v >> 6) & 63];
        *o++ = digits[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // A short tail sits in the high bits with zeros below: "M" gives 0x4D0000, digits 19 and
        // 16, so "TQ", then "==" if padded.
        std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16;
        if (rest == 2) v |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
        *o++ = digits[(v >> 18) & 63];
        *o++ = digits[(v >> 12) & 63];
        if (rest == 2) *o++ = digits[(v >> 6) & 63];
        if (padding == Base64Padding::with_padding) {
            *o++ = '=';
            if (rest == 1) *o++ = '=';
        }
    }
    // Without padding the tail is shorter than reserved: one byte keeps 2 of its 4 characters.
    out.resize(static_cast<std::size_t>(o - out.data()));
}

std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet, Base64Padding padding) {
    std::string out;
    base64_encode_append(out, bytes, alphabet, padding);
    return out;
}

namespace {

// Decodes into any contiguous byte container; false for a text the strict rules refuse.
template <typename Buffer>
bool decode_into(std::string_view text, Buffer& out, Base64Alphabet alphabet, Base64Padding padding) {
    using Byte = typename Buffer::value_type;
    const DecodeTable& table = alphabet == Base64Alphabet::standard ? kStandardTable : kUrlSafeTable;
    if (padding == Base64Padding::with_padding) {
        // Empty text passes and decodes to no bytes.
        if (text.size() % 4 != 0) return false;
        std::size_t pads = 0;
        while (pads < 2 && pads < text.size() && text[text.size() - 1 - pads] == '=') ++pads;
        // Whole quanta minus one or two pads leave 3 or 2 characters: always a valid tail.
        text.remove_suffix(pads);
    }
    // One leftover character carries 6 bits, too few for a byte. The tail code relies on this
    // check, as it reads at least two characters.
    if (text.size() % 4 == 1) return false;
    // Exact output size, so the indexed writes below stay in range: a tail of 2 characters adds 1
    // byte, a tail of 3 adds 2.
    out.resize(text.size() / 4 * 3 + (text.size() % 4 == 0 ? 0 : text.size() % 4 - 1));
    const auto value = [&](std::size_t i) { return table[static_cast<unsigned char>(text[i])]; };
    std::size_t i = 0;
    std::size_t o = 0;
    for (; i + 4 <= text.size(); i += 4) {
        const int a = value(i), b = value(i + 1), c = value(i + 2), d = value(i + 3);
        // A -1 from the table sets the sign bit of the OR, so one test covers all four characters.
        if ((a | b | c | d) < 0) return false;
        const std::uint32_t v = (static_cast<std::uint32_t>(a) << 18) | (static_cast<std::uint32_t>(b) << 12) |
                                (static_cast<std::uint32_t>(c) << 6) | static_cast<std::uint32_t>(d);
        out[o++] = static_cast<Byte>(v >> 16);
        out[o++] = static_cast<Byte>((v >> 8) & 0xFF);
        out[o++] = static_cast<Byte>(v & 0xFF);
    }
    const std::size_t rest = text.size() - i;
    if (rest > 0) {
        // The tail is 2 or 3 characters here; a missing third counts as 0 and passes the sign
        // test.
        const int a = value(i), b = value(i + 1), c = rest == 3 ? value(i + 2) : 0;
        if ((a | b | c) < 0) return false;
        // "TQ" gives 0x4D0000 and is accepted as "M"; "TR" gives 0x4D1000, whose low bits are not
        // zero, and is refused.
        const std::uint32_t v = (static_cast<std::uint32_t>(a) << 18) | (static_cast<std::uint32_t>(b) << 12) |
                                (static_cast<std::uint32_t>(c) << 6);
        // Leftover bits are not part of any byte; a canonical encoder leaves them zero.
        if ((rest == 2 && (v & 0xFFFF) != 0) || (rest == 3 && (v & 0xFF) != 0)) return false;
        out[o++] = static_cast<Byte>(v >> 16);
        if (rest == 3) out[o++] = static_cast<Byte>((v >> 8) & 0xFF);
    }
    return true;
}

}  // namespace

std::optional<std::string> base64_decode(std::string_view text, Base64Alphabet alphabet, Base64Padding padding) {
    std::string out;
    // A failure may come after some bytes were written; the partial string is discarded here.
    if (!decode_into(text, out, alphabet, padding)) return std::nullopt;
    return out;
}

bool base64_decode_into(std::string_view text, std::vector<std::uint8_t>& out, Base64Alphabet alphabet,
                        Base64Padding padding) {
    return decode_into(text, out, alphabet, padding);
}

}  // namespace quorvel
