/*
 * Turns outside text into a call state, and a state back into one fixed English word. Reading
 * looks the cleaned text up in a table of English and Russian aliases, so many spellings lead to
 * one state. Each word that writing gives is also a key of that table, so written states read back
 * unchanged. Whether a call may move between two states is not decided here.
 */
#include "domain/call/call_state.hpp"

#include <string>
#include <utility>

#include "common/errors.hpp"
#include "common/text.hpp"

namespace quorvel::domain {

namespace {

using S = CallState;

// Keys are matched exactly against folded input, so they must be lower case; where a word may be
// written with ё or е, both spellings have a row.
const std::pair<std::string_view, S::Value> kAliases[] = {
    {"created", S::created},        {"new", S::created},           {"создан", S::created},
    {"созданный", S::created},      {"connecting", S::connecting}, {"connection", S::connecting},
    {"подключение", S::connecting}, {"соединение", S::connecting}, {"connected", S::connected},
    {"подключен", S::connected},    {"подключён", S::connected},   {"соединен", S::connected},
    {"соединён", S::connected},     {"active", S::active},         {"активен", S::active},
    {"активный", S::active},        {"paused", S::paused},         {"pause", S::paused},
    {"приостановлен", S::paused},   {"пауза", S::paused},          {"completed", S::completed},
    {"finished", S::completed},     {"closed", S::completed},      {"завершен", S::completed},
    {"завершён", S::completed},     {"закончен", S::completed},    {"failed", S::failed},
    {"error", S::failed},           {"ошибка", S::failed},         {"неудачный", S::failed},
};

}  // namespace

CallState CallState::from_value(std::string_view text) {
    std::string key = text::casefold(text::strip(text));
    if (key.empty()) throw ValueError("Call state cannot be empty.");
    for (const auto& [alias, value] : kAliases) {
        if (alias == key) return value;
    }
    // Quotes the caller's own text, not the folded key.
    throw ValueError("Unknown call state: " + text::quoted(text) +
                     ". Available states: created, connecting, connected, active, paused, completed, failed.");
}

std::string_view CallState::value() const noexcept {
    switch (value_) {
        case created:
            return "created";
        case connecting:
            return "connecting";
        case connected:
            return "connected";
        case active:
            return "active";
        case paused:
            return "paused";
        case completed:
            return "completed";
        case failed:
            return "failed";
    }
    // Reached only when value_ holds a number outside the enumerators.
    return "failed";
}

}  // namespace quorvel::domain
