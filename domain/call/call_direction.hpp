#pragma once

#include <cstdint>
#include <string_view>

namespace quorvel::domain {

// Which way a telephone call runs: placed by one of our operators, or arriving from the SIP side.
class CallDirection {
public:
    enum Value : std::uint8_t { outbound, inbound };

    constexpr CallDirection(Value value) noexcept : value_(value) {}

    // Reads what a caller typed ("Outgoing", "OUT", "входящий", ...); ValueError for anything else.
    static CallDirection from_value(std::string_view text);

    constexpr operator Value() const noexcept { return value_; }
    std::string_view value() const noexcept;

    bool is_outbound() const noexcept { return value_ == outbound; }
    bool is_inbound() const noexcept { return value_ == inbound; }

private:
    Value value_;
};

}  // namespace quorvel::domain
