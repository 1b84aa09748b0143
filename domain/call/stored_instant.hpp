#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/json.hpp"
#include "common/time.hpp"

namespace quorvel::domain {

// A time as a stored call snapshot gives it back: an instant, ISO 8601 text, a JSON value holding
// text or null, or nothing at all. `read` checks it for the named field.
class StoredInstant {
public:
    StoredInstant() = default;
    StoredInstant(std::nullopt_t) {}
    StoredInstant(Instant instant) : value_(instant) {}
    StoredInstant(const std::optional<Instant>& instant);
    StoredInstant(std::string_view text) : value_(std::string(text)) {}
    StoredInstant(const std::string& text) : value_(text) {}
    StoredInstant(const char* text) : value_(std::string(text)) {}
    StoredInstant(const std::optional<std::string>& text);
    // null is absent, a string is ISO text; any other JSON kind is refused by read.
    StoredInstant(const Json& value);

    // Absent stays absent; text is stripped and read as ISO 8601 with an offset. Errors name the
    // field: "<field> cannot be empty.", "<field> must contain a valid ISO datetime.",
    // "<field> must contain timezone information." (ValueError) and
    // "<field> must be a datetime, ISO string or None." (TypeError).
    std::optional<Instant> read(std::string_view field_name) const;

private:
    struct OtherKind {};
    std::variant<std::monostate, Instant, std::string, OtherKind> value_;
};

}  // namespace quorvel::domain
