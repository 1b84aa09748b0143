/*
 * Reads a call direction from several English and Russian spellings and gives it back as one
 * canonical word, so "out" comes back as "outbound".
 */
#include "domain/call/call_direction.hpp"

#include <string>
#include <utility>

#include "common/errors.hpp"
#include "common/text.hpp"

namespace quorvel::domain {

namespace {

// Matching is exact against the normalised key, so aliases are written case-folded and without
// underscores.
const std::pair<std::string_view, CallDirection::Value> kAliases[] = {
    {"outbound", CallDirection::outbound},  {"outgoing", CallDirection::outbound}, {"out", CallDirection::outbound},
    {"исходящий", CallDirection::outbound}, {"inbound", CallDirection::inbound},   {"incoming", CallDirection::inbound},
    {"in", CallDirection::inbound},         {"входящий", CallDirection::inbound},
};

}  // namespace

CallDirection CallDirection::from_value(std::string_view text) {
    std::string key = text::replace_all(text::casefold(text::strip(text)), "_", "-");
    if (key.empty()) throw ValueError("Call direction cannot be empty.");
    for (const auto& [alias, value] : kAliases) {
        if (alias == key) return value;
    }
    // Quotes the text as it was passed, not the normalised key.
    throw ValueError("Unknown call direction: " + text::quoted(text) + ". Available directions: outbound, inbound.");
}

std::string_view CallDirection::value() const noexcept {
    // Anything but outbound reads as inbound, so a third direction would need its own case.
    return value_ == outbound ? "outbound" : "inbound";
}

}  // namespace quorvel::domain
