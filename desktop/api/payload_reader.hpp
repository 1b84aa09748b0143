#pragma once

// Reading one JSON object of a server reply into a record: each getter names its key, so a refusal
// says which key was missing or malformed. Records fail as a whole; nothing half-read escapes.

#include <optional>
#include <string>
#include <string_view>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "common/uuid.hpp"
#include "desktop/api/date_time.hpp"

namespace quorvel::desktop {

// A required key of a reply is absent (or null where null has no meaning).
class MissingKeyError : public Error {
public:
    using Error::Error;
};

class PayloadReader {
public:
    // Refuses anything but a JSON object with the TypeError "payload must be a dictionary.".
    explicit PayloadReader(const Json& payload);

    const Json& payload() const { return payload_; }
    bool has(std::string_view key) const;                      // present and not null
    const Json* find(std::string_view key) const;              // present (null included), else nullptr

    std::string text(std::string_view key) const;                        // required
    std::string text_or(std::string_view key, std::string fallback) const;  // absent or null: fallback
    std::optional<std::string> optional_text(std::string_view key) const;   // absent, null or "": nothing
    // Trimmed; absent, null or blank after trimming: nothing.
    std::optional<std::string> optional_trimmed_text(std::string_view key) const;

    Uuid uuid(std::string_view key) const;
    std::optional<Uuid> optional_uuid(std::string_view key) const;
    DateTime time(std::string_view key) const;
    std::optional<DateTime> optional_time(std::string_view key) const;

    long long whole_number(std::string_view key) const;
    std::optional<double> optional_real(std::string_view key) const;

    bool flag(std::string_view key) const;                   // required; null counts as false
    bool flag_or(std::string_view key, bool fallback) const;  // absent: fallback; null: false
    std::optional<bool> optional_flag(std::string_view key) const;  // absent or null: nothing

    Json object_or_empty(std::string_view key) const;                // a copy, or {} for anything else
    std::optional<Json> optional_object(std::string_view key) const;  // a copy, or nothing

    // Enumerations: the member whose text equals the value exactly.
    template <typename E>
    E enumeration(std::string_view key) const;
    template <typename E>
    std::optional<E> optional_enumeration(std::string_view key) const;

private:
    const Json& required(std::string_view key) const;
    std::string text_of(std::string_view key, const Json& value) const;

    const Json& payload_;
};

// The text form of a value that is text or a number; other kinds are a TypeError naming the key.
std::string json_value_text(std::string_view key, const Json& value);

}  // namespace quorvel::desktop

#include "desktop/api/enumerations.hpp"

namespace quorvel::desktop {

template <typename E>
E PayloadReader::enumeration(std::string_view key) const {
    return enum_from_value<E>(text(key));
}

template <typename E>
std::optional<E> PayloadReader::optional_enumeration(std::string_view key) const {
    const auto value = optional_text(key);
    if (!value) return std::nullopt;
    return enum_from_value<E>(*value);
}

}  // namespace quorvel::desktop
