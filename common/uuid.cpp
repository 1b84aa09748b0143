/*
 * Creates, parses, prints and hashes 128-bit identifiers held as sixteen bytes in the order they
 * are printed. parse is a throwing wrapper around try_parse, and to_string adds hyphens to what
 * hex produces.
 */
#include "common/uuid.hpp"

#include <openssl/rand.h>

#include <cstring>

#include "common/errors.hpp"
#include "common/text.hpp"

namespace quorvel {

Uuid Uuid::random_v4() {
    std::array<std::uint8_t, 16> bytes{};
    // Anything but 1 means the bytes can't be relied on as random, so no identifier is made from
    // them.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        throw StateError("The system random source is unavailable.");
    }
    // The high half of byte 6 becomes the version and the top two bits of byte 8 the variant: 0xAB
    // turns into 0x4B and 0xFF into 0xBF. The other 122 bits stay random.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    return Uuid(bytes);
}

bool Uuid::try_parse(std::string_view text, Uuid& out) {
    std::string s = text::strip(text);
    std::string_view v(s);
    // The prefix goes before the braces are tested, so both may be present in that order.
    if (v.size() >= 9 && text::ascii_lower(std::string(v.substr(0, 9))) == "urn:uuid:") v.remove_prefix(9);
    if (v.size() >= 2 && v.front() == '{' && v.back() == '}') v = v.substr(1, v.size() - 2);
    std::string digits;
    digits.reserve(32);
    for (char c : v) {
        // Hyphens are skipped wherever they stand; their positions aren't checked.
        if (c == '-') continue;
        digits.push_back(c);
    }
    // Other characters were kept, so this fixes only the count, and the hex check below finds the
    // bad ones.
    if (digits.size() != 32) return false;
    std::array<std::uint8_t, 16> bytes{};
    for (std::size_t i = 0; i < 16; ++i) {
        int hi = text::hex_digit_value(digits[2 * i]);
        int lo = text::hex_digit_value(digits[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    // Assigned only after every digit has passed, so a failed parse leaves the caller's value
    // untouched.
    out = Uuid(bytes);
    return true;
}

Uuid Uuid::parse(std::string_view text) {
    Uuid id;
    if (!try_parse(text, id)) throw ValueError("badly formed hexadecimal UUID string");
    return id;
}

std::string Uuid::hex() const {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(32);
    for (auto b : bytes_) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

std::string Uuid::to_string() const {
    std::string h = hex();
    // Cuts the 32 digits at 8, 12, 16 and 20.
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
           h.substr(20);
}

bool Uuid::is_nil() const {
    for (auto b : bytes_)
        if (b != 0) return false;
    return true;
}

}  // namespace quorvel

std::size_t std::hash<quorvel::Uuid>::operator()(const quorvel::Uuid& id) const noexcept {
    std::uint64_t a = 0, b = 0;
    // Each half is copied in the machine's byte order, so hash values may differ between machines
    // and suit only in-memory tables.
    std::memcpy(&a, id.bytes().data(), 8);
    std::memcpy(&b, id.bytes().data() + 8, 8);
    // Multiplying one half first keeps identifiers with two equal halves from all cancelling to
    // zero in the XOR.
    return std::hash<std::uint64_t>{}(a ^ (b * 0x9E3779B97F4A7C15ULL));
}
