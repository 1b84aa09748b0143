#pragma once

#include <cstdint>
#include <string_view>

namespace quorvel::domain {

// Where a call was created. Phone calls leave their audio to the phone bridge.
class CallOrigin {
public:
    enum Value : std::uint8_t { desktop, browser, phone, telegram, api };

    constexpr CallOrigin(Value value) noexcept : value_(value) {}

    // Strips, case-folds, reads underscores and hyphens as spaces and joins the words with single
    // hyphens ("Desktop_App " -> "desktop-app"), then reads the alias table.
    static CallOrigin from_value(std::string_view text);

    constexpr operator Value() const noexcept { return value_; }
    std::string_view value() const noexcept;

    bool is_desktop() const noexcept { return value_ == desktop; }
    bool is_browser() const noexcept { return value_ == browser; }
    bool is_phone() const noexcept { return value_ == phone; }
    bool is_telegram() const noexcept { return value_ == telegram; }
    bool is_api() const noexcept { return value_ == api; }

private:
    Value value_;
};

}  // namespace quorvel::domain
