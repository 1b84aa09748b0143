/*
 * Holds a stored time in whatever form it arrived and puts off all checking until it is read. The
 * constructors only record the form, because the field name that errors need is known first in
 * read.
 */
#include "domain/call/stored_instant.hpp"

#include "common/errors.hpp"
#include "common/text.hpp"

namespace quorvel::domain {

StoredInstant::StoredInstant(const std::optional<Instant>& instant) {
    if (instant) value_ = *instant;
}

StoredInstant::StoredInstant(const std::optional<std::string>& text) {
    if (text) value_ = *text;
}

StoredInstant::StoredInstant(const Json& value) {
    if (value.is_string()) {
        value_ = value.get<std::string>();
    } else if (!value.is_null()) {
        // Remembers just that the kind was wrong; read turns this into the TypeError.
        value_ = OtherKind{};
    }
}

std::optional<Instant> StoredInstant::read(std::string_view field_name) const {
    const std::string field(field_name);
    if (std::holds_alternative<std::monostate>(value_)) return std::nullopt;
    if (const auto* instant = std::get_if<Instant>(&value_)) return *instant;
    if (std::holds_alternative<OtherKind>(value_)) {
        throw TypeError(field + " must be a datetime, ISO string or None.");
    }
    std::string stripped = text::strip(std::get<std::string>(value_));
    // Blank text is an error here, unlike null, which means absent.
    if (stripped.empty()) throw ValueError(field + " cannot be empty.");
    ParsedInstant parsed;
    try {
        parsed = parse_iso(stripped);
    } catch (const ValueError&) {
        throw ValueError(field + " must contain a valid ISO datetime.");
    }
    // Without an offset, the same clock reading could mean different instants.
    if (!parsed.has_zone) throw ValueError(field + " must contain timezone information.");
    return parsed.instant;
}

}  // namespace quorvel::domain
