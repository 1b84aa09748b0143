#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

// Field rules shared by the audio-turn records.
namespace quorvel::application {

// Trimmed; blank text counts as absent.
std::optional<std::string> optional_trimmed(const std::optional<std::string>& value);

// A JSON object, else TypeError "metadata must be a dictionary.".
Json checked_metadata(Json metadata);

// Trimmed and case-folded, else ValueError "<field> cannot be empty.".
std::string required_code(std::string_view value, const char* field);

// Trimmed, else ValueError "<field> cannot be empty.".
std::string required_text(std::string_view value, const char* field);

}  // namespace quorvel::application
