/*
 * Converts translation modes to their canonical text and back. Reading accepts many spellings but
 * writing yields one per mode, so "standard" comes back as "classic".
 */
#include "domain/translation/translation_mode.hpp"

#include <unordered_map>

#include "common/errors.hpp"
#include "common/text.hpp"

namespace quorvel::domain {

std::string_view TranslationMode::value() const {
    switch (kind_) {
        case Kind::classic:
            return "classic";
        case Kind::realtime:
            return "realtime";
        case Kind::ai_live:
            return "ai_live";
    }
    // Reached only if kind_ holds a value outside the enum, which a cast could produce.
    return "classic";
}

TranslationMode TranslationMode::from_value(std::string_view value) {
    // Built once, on first use. Keys must be written already case-folded and trimmed, since the
    // lookup key is; an entry with a capital letter would never match.
    static const std::unordered_map<std::string, Kind> aliases = {
        {"classic", Kind::classic},       {"standard", Kind::classic},       {"классический", Kind::classic},
        {"классика", Kind::classic},      {"realtime", Kind::realtime},      {"real-time", Kind::realtime},
        {"real_time", Kind::realtime},    {"real time", Kind::realtime},     {"реалтайм", Kind::realtime},
        {"реальное время", Kind::realtime}, {"ai_live", Kind::ai_live},      {"ai-live", Kind::ai_live},
        {"ai live", Kind::ai_live},       {"live", Kind::ai_live},           {"живой ai", Kind::ai_live},
        {"живой ии", Kind::ai_live},
    };
    const std::string key = text::casefold(text::strip(value));
    if (key.empty()) throw ValueError("Translation mode cannot be empty.");
    if (auto it = aliases.find(key); it != aliases.end()) return TranslationMode(it->second);
    // Quotes the text as the caller gave it, not the folded key.
    throw ValueError("Unknown translation mode: " + text::quoted(value) +
                     ". Available modes: classic, realtime, ai_live.");
}

}  // namespace quorvel::domain
