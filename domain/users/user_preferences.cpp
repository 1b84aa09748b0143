/*
 * Reduces the accepted spellings of a translation mode to one canonical text, which lets the mode
 * tests be plain string comparisons.
 */
#include "domain/users/user_preferences.hpp"

#include <unordered_map>

#include "common/errors.hpp"
#include "common/text.hpp"

namespace quorvel::domain {
namespace {

std::string canonical_mode(std::string_view value) {
    // Keys must be written casefolded and without hyphens, underscores or spaces, in the form the
    // loop below produces; otherwise they never match.
    static const std::unordered_map<std::string, std::string_view> aliases = {
        {"classic", UserPreferences::CLASSIC_MODE},     {"standard", UserPreferences::CLASSIC_MODE},
        {"классический", UserPreferences::CLASSIC_MODE}, {"классика", UserPreferences::CLASSIC_MODE},
        {"realtime", UserPreferences::REALTIME_MODE},   {"реалтайм", UserPreferences::REALTIME_MODE},
        {"реальноевремя", UserPreferences::REALTIME_MODE}, {"ailive", UserPreferences::AI_LIVE_MODE},
        {"живойии", UserPreferences::AI_LIVE_MODE},
    };
    // "AI_Live" is reduced to "ailive" here and comes out as "ai_live".
    std::string key;
    for (char c : text::casefold(text::strip(value))) {
        if (c != '-' && c != '_' && c != ' ') key.push_back(c);
    }
    if (auto it = aliases.find(key); it != aliases.end()) return std::string(it->second);
    // Quotes the value as the caller gave it, not the reduced key.
    throw ValueError("Unsupported preferred translation mode: " + text::quoted(value) +
                     ". Available modes: ai_live, classic, realtime.");
}

}  // namespace

UserPreferences::UserPreferences(std::string_view preferred_translation_mode)
    : preferred_translation_mode_(canonical_mode(preferred_translation_mode)) {}

}  // namespace quorvel::domain
