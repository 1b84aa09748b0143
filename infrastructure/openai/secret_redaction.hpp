#pragma once

#include <string>
#include <string_view>

namespace quorvel::infrastructure::openai {

// What stands in for a secret in any text that leaves the client layer.
inline constexpr std::string_view kRedacted = "[redacted]";

// Texts written by the service (error bodies, "error" events) may echo the key a request carried.
// Replaces the key itself, its last eight characters wherever they stand alone in a partly masked
// echo, and every "sk-" token (the form OpenAI keys take) with "[redacted]".
std::string redact_secrets(std::string_view text, std::string_view api_key);

}  // namespace quorvel::infrastructure::openai
