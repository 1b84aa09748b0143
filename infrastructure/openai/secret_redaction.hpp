#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel::infrastructure::openai {

// What stands in for a secret in any text that leaves the client layer.
inline constexpr std::string_view kRedacted = "[redacted]";

// Texts written by the service (error bodies, "error" events) may echo the key a request carried.
// Replaces the key itself, its last eight characters wherever they stand alone in a partly masked
// echo, and every "sk-" token (the form OpenAI keys take) with "[redacted]".
std::string redact_secrets(std::string_view text, std::string_view api_key);

// Longest text from the service that a message or a log line keeps.
inline constexpr std::size_t kMaxServiceTextChars = 2000;

// A text from the service made safe to show: control characters (line breaks included) written as
// escapes, so one report stays one log line and cannot fake another, and anything beyond
// `max_chars` code points cut and marked with "...". Redact the key first.
std::string printable_service_text(std::string_view text, std::size_t max_chars = kMaxServiceTextChars);

}  // namespace quorvel::infrastructure::openai
