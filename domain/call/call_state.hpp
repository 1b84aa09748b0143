#pragma once

#include <cstdint>
#include <string_view>

namespace quorvel::domain {

// The lifecycle of a call; completed and failed are terminal.
class CallState {
public:
    enum Value : std::uint8_t { created, connecting, connected, active, paused, completed, failed };

    constexpr CallState(Value value) noexcept : value_(value) {}

    // Reads English and Russian names ("finished", "пауза", ...) after stripping and case folding.
    // The REST API's state filter goes through here.
    static CallState from_value(std::string_view text);

    constexpr operator Value() const noexcept { return value_; }
    std::string_view value() const noexcept;

    bool is_created() const noexcept { return value_ == created; }
    bool is_connecting() const noexcept { return value_ == connecting; }
    bool is_connected() const noexcept { return value_ == connected; }
    bool is_active() const noexcept { return value_ == active; }
    bool is_paused() const noexcept { return value_ == paused; }
    bool is_completed() const noexcept { return value_ == completed; }
    bool is_failed() const noexcept { return value_ == failed; }
    bool is_terminal() const noexcept { return value_ == completed || value_ == failed; }

private:
    Value value_;
};

}  // namespace quorvel::domain
