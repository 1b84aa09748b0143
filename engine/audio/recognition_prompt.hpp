#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/languages/language.hpp"

// The prompt sent with every recognised file: a strict per-language transcription rule, and, when
// the caller has them, earlier phrases of the conversation and the previous provisional hypothesis
// of the same phrase, framed so that the model trusts only the audio.
namespace quorvel::engine::recognition_prompt {

inline constexpr std::size_t MAX_PREVIOUS_TEXT_CHARACTERS = 1000;
inline constexpr std::size_t MAX_CONTEXT_ITEMS = 6;
inline constexpr std::size_t MAX_CONTEXT_ITEM_CHARACTERS = 500;
inline constexpr std::size_t MAX_PROMPT_CHARACTERS = 3500;

// The rule of a transcription code, written in the language it describes; nothing for a code
// without a rule of its own.
std::optional<std::string_view> language_prompt(std::string_view transcription_code);

// The language's own rule, or the English rule naming it.
std::string language_rule(const domain::Language& language);

// Every run of white space (line breaks included) becomes one blank; the ends are trimmed.
std::string collapse_whitespace(std::string_view text);

// The last `count` characters (code points) of the text.
std::string last_characters(std::string_view text, std::size_t count);

// Collapsed and cut to its last 1000 characters; nothing when it collapses to nothing.
std::optional<std::string> normalize_previous_text(const std::optional<std::string>& previous_text);

// Each phrase collapsed and cut to its last 500 characters, empty ones dropped, the last six kept.
std::vector<std::string> normalize_context(const std::optional<std::vector<std::string>>& conversation_context);

// The whole prompt, cut to its last 3500 characters.
std::string build(const domain::Language& language, const std::optional<std::string>& previous_text,
                  const std::optional<std::vector<std::string>>& conversation_context);

}  // namespace quorvel::engine::recognition_prompt
