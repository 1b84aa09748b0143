/*
 * Maps outside text to a participant role and gives each role one canonical word. Reading evens
 * out case, blanks and separators before an exact lookup in the alias table, and the canonical
 * words are themselves keys there, so written roles read back unchanged.
 */
#include "domain/call/participant_role.hpp"

#include <string>
#include <utility>

#include "common/errors.hpp"
#include "common/text.hpp"

namespace quorvel::domain {

namespace {

using Role = ParticipantRole;

// Keys must be in the form from_value produces: lower case, words parted by one space. A key with
// a hyphen or underscore would never match.
const std::pair<std::string_view, Role::Value> kAliases[] = {
    {"operator", Role::OPERATOR},      {"agent", Role::OPERATOR},        {"user", Role::OPERATOR},
    {"оператор", Role::OPERATOR},      {"пользователь", Role::OPERATOR}, {"client", Role::CLIENT},
    {"customer", Role::CLIENT},        {"caller", Role::CLIENT},         {"клиент", Role::CLIENT},
    {"собеседник", Role::CLIENT},      {"assistant", Role::ASSISTANT},   {"ai", Role::ASSISTANT},
    {"ai assistant", Role::ASSISTANT}, {"бот", Role::ASSISTANT},         {"ассистент", Role::ASSISTANT},
    {"observer", Role::OBSERVER},      {"supervisor", Role::OBSERVER},   {"listener", Role::OBSERVER},
    {"наблюдатель", Role::OBSERVER},   {"супервизор", Role::OBSERVER},
};

}  // namespace

ParticipantRole ParticipantRole::from_value(std::string_view text) {
    std::string folded = text::casefold(text::strip(text));
    // Separators become blanks and runs of blanks shrink to one: "AI__Assistant" folds to
    // "ai__assistant", then gives "ai assistant". A lone "-" ends up empty and is reported as
    // such.
    folded = text::replace_all(text::replace_all(folded, "_", " "), "-", " ");
    std::string key = text::join(text::split_whitespace(folded), " ");
    if (key.empty()) throw ValueError("Participant role cannot be empty.");
    for (const auto& [alias, value] : kAliases) {
        if (alias == key) return value;
    }
    throw ValueError("Unknown participant role: " + text::quoted(text) +
                     ". Available roles: operator, client, assistant, observer.");
}

std::string_view ParticipantRole::value() const noexcept {
    switch (value_) {
        case OPERATOR:
            return "operator";
        case CLIENT:
            return "client";
        case ASSISTANT:
            return "assistant";
        case OBSERVER:
            return "observer";
    }
    return "observer";
}

}  // namespace quorvel::domain
