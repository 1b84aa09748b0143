/*
 * Normalises and checks single field values for the call records. The functions return the
 * accepted value, so constructors can call them straight from their initialiser lists and a bad
 * field stops the object from coming into being. Text is stripped before the test for emptiness,
 * which makes whitespace alone count as empty.
 */
#include "application/call/record_checks.hpp"

#include "common/errors.hpp"
#include "common/text.hpp"

namespace quorvel::application {

std::optional<std::string> optional_trimmed(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    std::string trimmed = text::strip(*value);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

Json checked_metadata(Json metadata) {
    if (!metadata.is_object()) throw TypeError("metadata must be a dictionary.");
    return metadata;
}

std::string required_code(std::string_view value, const char* field) {
    // Folding lets codes be compared by plain equality: " EN " and "en" both give "en".
    std::string code = text::casefold(text::strip(value));
    if (code.empty()) throw ValueError(std::string(field) + " cannot be empty.");
    return code;
}

std::string required_text(std::string_view value, const char* field) {
    std::string trimmed = text::strip(value);
    if (trimmed.empty()) throw ValueError(std::string(field) + " cannot be empty.");
    return trimmed;
}

std::string bounded_text(std::string_view value, const char* field, std::size_t max_length) {
    std::string trimmed = required_text(value, field);
    if (text::length(trimmed) > max_length) throw ValueError(std::string(field) + " is too long.");
    return trimmed;
}

int successful_status_code(int status_code, const char* record) {
    // Both ends are included: 200 and 299 pass, 199 and 300 throw.
    if (status_code < 200 || status_code > 299) {
        throw ValueError(std::string(record) + " requires a successful 2xx status code.");
    }
    return status_code;
}

}  // namespace quorvel::application
