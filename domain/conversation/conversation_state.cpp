/*
 * Converts a conversation state to its canonical text and back. Reading accepts several aliases
 * per state, but writing gives one fixed word, so "closed" comes back as "finished".
 */
#include "domain/conversation/conversation_state.hpp"

#include <unordered_map>

#include "common/errors.hpp"
#include "common/text.hpp"

namespace quorvel::domain {

std::string_view ConversationState::value() const {
    switch (kind_) {
        case Kind::active:
            return "active";
        case Kind::paused:
            return "paused";
        case Kind::finished:
            return "finished";
    }
    // Reached only if kind_ holds a number outside the enumerators; it also gives every path a
    // return value.
    return "active";
}

ConversationState ConversationState::from_value(std::string_view value) {
    // Built once, on first use. Keys must be in case-folded form, because the look-up key is
    // folded: " Completed " becomes "completed" and gives finished.
    static const std::unordered_map<std::string, Kind> aliases = {
        {"active", Kind::active},     {"активен", Kind::active},    {"активный", Kind::active},
        {"paused", Kind::paused},     {"pause", Kind::paused},      {"приостановлен", Kind::paused},
        {"пауза", Kind::paused},      {"finished", Kind::finished}, {"completed", Kind::finished},
        {"closed", Kind::finished},   {"завершен", Kind::finished}, {"завершён", Kind::finished},
        {"закончен", Kind::finished},
    };
    const std::string key = text::casefold(text::strip(value));
    if (key.empty()) throw ValueError("Conversation state cannot be empty.");
    if (auto it = aliases.find(key); it != aliases.end()) return ConversationState(it->second);
    // Quotes the text as it was given, not the stripped and folded key.
    throw ValueError("Unknown conversation state: '" + std::string(value) +
                     "'. Available states: active, paused, finished.");
}

}  // namespace quorvel::domain
