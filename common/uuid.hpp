#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace quorvel {

// A 128-bit identifier. Text form is canonical: 36 lower-case characters, 8-4-4-4-12.
class Uuid {
public:
    Uuid() = default;  // the nil UUID
    explicit Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

    // A random version-4 UUID from the operating system's cryptographic source.
    static Uuid random_v4();

    // Parses 32 hexadecimal digits in either case, with or without hyphens, optionally inside braces
    // or after "urn:uuid:"; surrounding white space is ignored. Throws ValueError on anything else.
    static Uuid parse(std::string_view text);

    // Same as parse, but gives false instead of throwing.
    static bool try_parse(std::string_view text, Uuid& out);

    std::string to_string() const;
    std::string hex() const;  // 32 digits, no hyphens
    const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
    int version() const { return bytes_[6] >> 4; }
    bool is_nil() const;

    auto operator<=>(const Uuid&) const = default;

private:
    std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace quorvel

template <>
struct std::hash<quorvel::Uuid> {
    std::size_t operator()(const quorvel::Uuid& id) const noexcept;
};
