/*
 * Turns free text into a call origin and an origin back into its canonical name. Text is first
 * normalised to lower-case words joined by single hyphens, then looked up in a table of English
 * and Russian aliases. The names returned by value() are themselves aliases, so they read back to
 * the same origin.
 */
#include "domain/call/call_origin.hpp"

#include <string>
#include <utility>

#include "common/errors.hpp"
#include "common/text.hpp"

namespace quorvel::domain {

namespace {

using O = CallOrigin;

// Aliases must be written in the normalised form; one with a capital, a space or an underscore
// would never match.
const std::pair<std::string_view, O::Value> kAliases[] = {
    {"desktop", O::desktop},
    {"desktop-app", O::desktop},
    {"desktop-application", O::desktop},
    {"приложение", O::desktop},
    {"десктоп", O::desktop},
    {"настольное-приложение", O::desktop},
    {"browser", O::browser},
    {"web", O::browser},
    {"web-browser", O::browser},
    {"web-client", O::browser},
    {"браузер", O::browser},
    {"веб", O::browser},
    {"веб-клиент", O::browser},
    {"phone", O::phone},
    {"telephone", O::phone},
    {"telephony", O::phone},
    {"sip", O::phone},
    {"twilio", O::phone},
    {"телефон", O::phone},
    {"телефония", O::phone},
    {"telegram", O::telegram},
    {"telegram-bot", O::telegram},
    {"tg", O::telegram},
    {"телеграм", O::telegram},
    {"api", O::api},
    {"http", O::api},
    {"http-api", O::api},
    {"rest", O::api},
    {"rest-api", O::api},
    {"апи", O::api},
};

}  // namespace

CallOrigin CallOrigin::from_value(std::string_view text) {
    std::string spaced = text::replace_all(text::replace_all(text::casefold(text::strip(text)), "_", " "), "-", " ");
    // Splitting on whitespace collapses runs of separators: " REST__api" becomes "rest  api", then
    // "rest-api", which gives api. Text made only of separators, such as "_-", ends up empty and
    // gets the empty error.
    std::string key = text::join(text::split_whitespace(spaced), "-");
    if (key.empty()) throw ValueError("Call origin cannot be empty.");
    for (const auto& [alias, value] : kAliases) {
        if (alias == key) return value;
    }
    throw ValueError("Unknown call origin: " + text::quoted(text) +
                     ". Available origins: desktop, browser, phone, telegram, api.");
}

std::string_view CallOrigin::value() const noexcept {
    switch (value_) {
        case desktop:
            return "desktop";
        case browser:
            return "browser";
        case phone:
            return "phone";
        case telegram:
            return "telegram";
        case api:
            return "api";
    }
    // Reached only when value_ is none of the five enumerators.
    return "desktop";
}

}  // namespace quorvel::domain
