#pragma once

#include <string>

namespace quorvel::desktop {

// How a list of validation errors under "detail" is worded: "field: message" or the message alone.
enum class ValidationWording { field_and_message, message_only };

inline constexpr const char* VALIDATION_FAILED_TEXT = "Введённые данные не прошли проверку.";

// The text of a refusing answer's body: a non-blank "detail" text, else a non-blank "message" text,
// else the first usable entry of a "detail" list (VALIDATION_FAILED_TEXT when none is), else
// `fallback` (also for a body that is not a JSON object).
std::string refusal_text(const std::string& body, const std::string& fallback, ValidationWording wording);

}  // namespace quorvel::desktop
