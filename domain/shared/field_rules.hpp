#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Normalisation rules that several records apply to their text fields, each with its own messages.
namespace quorvel::domain::rules {

// Every run of white space becomes one blank; the ends are trimmed.
std::string collapse_whitespace(std::string_view value);

// Throws ValueError(too_short) or ValueError(too_long) when the length in code points is outside
// [min_length, max_length]; gives the value back otherwise.
std::string require_length(std::string value, std::size_t min_length, std::size_t max_length,
                           std::string_view too_short, std::string_view too_long);

// Any Unicode white space anywhere in the value.
bool contains_whitespace(std::string_view value);

// Absent or blank is absent; anything else is stripped.
std::optional<std::string> optional_stripped(const std::optional<std::string>& value);

// Values that end up in a protocol header or command line (SIP, SMTP) must stay on one line and
// carry nothing a peer could read as a delimiter: "{field} cannot contain control characters."
void refuse_control_characters(std::string_view value, std::string_view field);

}  // namespace quorvel::domain::rules
