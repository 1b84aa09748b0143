/*
 * Picks the one line of text to show for a refused request out of the answer's body. refusal_text
 * tries plain texts first and hands a "detail" list to validation_text, which words its first
 * usable entry.
 */
#include "desktop/api/refusal_text.hpp"

#include "common/json.hpp"
#include "common/text.hpp"

namespace quorvel::desktop {

namespace {

std::string text_of(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    return value.dump();
}

std::string validation_text(const Json& detail, ValidationWording wording) {
    for (const Json& item : detail) {
        // Entries without a usable "msg" are skipped, not treated as errors.
        if (!item.is_object()) continue;
        const auto msg = item.find("msg");
        if (msg == item.end() || msg->is_null()) continue;
        const std::string message = text_of(*msg);
        if (message.empty()) continue;
        if (wording == ValidationWording::field_and_message) {
            const auto loc = item.find("loc");
            // The last element of "loc" names the field: ["body", "email"] with the message
            // "invalid" gives "email: invalid".
            if (loc != item.end() && loc->is_array() && !loc->empty()) return text_of(loc->back()) + ": " + message;
        }
        return message;
    }
    return VALIDATION_FAILED_TEXT;
}

}  // namespace

std::string refusal_text(const std::string& body, const std::string& fallback, ValidationWording wording) {
    // With exceptions off, a malformed body parses to a discarded value, which is not an object
    // and so gives the fallback.
    const Json parsed = Json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_object()) return fallback;
    for (const char* key : {"detail", "message"}) {
        const auto value = parsed.find(key);
        // A "detail" list fails this test, so a non-blank "message" text is preferred to it.
        if (value != parsed.end() && value->is_string()) {
            const std::string trimmed = text::strip(value->get<std::string>());
            if (!trimmed.empty()) return trimmed;
        }
    }
    const auto detail = parsed.find("detail");
    if (detail != parsed.end() && detail->is_array()) return validation_text(*detail, wording);
    return fallback;
}

}  // namespace quorvel::desktop
