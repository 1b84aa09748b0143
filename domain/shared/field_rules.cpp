/*
 * Cleans and checks text fields with the helpers from common/text, throwing ValueError for a value
 * that is refused.
 */
#include "domain/shared/field_rules.hpp"

#include <algorithm>

#include "common/errors.hpp"
#include "common/text.hpp"

namespace quorvel::domain::rules {

std::string collapse_whitespace(std::string_view value) {
    // Text made of blanks only becomes an empty string, which a later minimum length check can
    // then refuse.
    return text::join(text::split_whitespace(value), " ");
}

std::string require_length(std::string value, std::size_t min_length, std::size_t max_length,
                           std::string_view too_short, std::string_view too_long) {
    // Both bounds are allowed values: with 2 and 120, lengths 2 and 120 pass, while 1 and 121
    // throw.
    const std::size_t length = text::length(value);
    if (length < min_length) throw ValueError(std::string(too_short));
    if (length > max_length) throw ValueError(std::string(too_long));
    return value;
}

bool contains_whitespace(std::string_view value) {
    // Decoded first, because white space outside ASCII takes several bytes and a test byte by byte
    // would miss it.
    const std::u32string code_points = text::to_code_points(value);
    return std::any_of(code_points.begin(), code_points.end(), [](char32_t c) { return text::is_whitespace(c); });
}

std::optional<std::string> optional_stripped(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    std::string stripped = text::strip(*value);
    if (stripped.empty()) return std::nullopt;
    return stripped;
}

void refuse_control_characters(std::string_view value, std::string_view field) {
    if (text::contains_control_characters(value)) {
        throw ValueError(std::string(field) + " cannot contain control characters.");
    }
}

}  // namespace quorvel::domain::rules
