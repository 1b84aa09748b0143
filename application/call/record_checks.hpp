#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

// Field rules shared by the call records of this layer.
namespace quorvel::application {

// Trimmed; blank text counts as absent.
std::optional<std::string> optional_trimmed(const std::optional<std::string>& value);

// A JSON object, else TypeError "metadata must be a dictionary.".
Json checked_metadata(Json metadata);

// Trimmed and case-folded, else ValueError "<field> cannot be empty.".
std::string required_code(std::string_view value, const char* field);

// Trimmed, else ValueError "<field> cannot be empty.".
std::string required_text(std::string_view value, const char* field);

// Trimmed, else ValueError "<field> cannot be empty."; more than max_length code points is
// ValueError "<field> is too long.".
std::string bounded_text(std::string_view value, const char* field, std::size_t max_length);

// A final 2xx response code, else ValueError "<record> requires a successful 2xx status code.".
int successful_status_code(int status_code, const char* record);

}  // namespace quorvel::application
