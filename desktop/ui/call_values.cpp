/*
 * Finds values in the loosely structured JSON of a call and turns them into numbers and text.
 * metric_sources lists the objects to search in order of priority, first_value takes the first
 * usable entry from them, and the remaining functions read or format such a value. The source list
 * only borrows from the call, so the call must outlive it and stay unchanged while it is in use.
 */
#include "desktop/ui/call_values.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "common/text.hpp"

namespace quorvel::desktop::call_values {

namespace {

// Zero and false count as values, and so does a string of spaces; null and "" do not. Empty arrays
// and objects are passed over only on request.
bool counts_as_value(const Json& value, bool skip_empty_containers) {
    if (value.is_null()) return false;
    if (value.is_string()) return !value.get_ref<const std::string&>().empty();
    if (skip_empty_containers && (value.is_array() || value.is_object())) return !value.empty();
    return true;
}

}  // namespace

// The order is the priority: metadata, its nested objects in the order of `nested`, then telephony
// and, if asked for, its nested objects. Parts that are not objects are left out, so first_value
// can search every entry by key.
std::vector<const Json*> metric_sources(const CallDto& call, const Keys& nested, bool nested_in_telephony) {
    std::vector<const Json*> sources;
    auto add_with_nested = [&](const Json& source, bool with_nested) {
        sources.push_back(&source);
        if (!with_nested) return;
        for (const std::string& key : nested) {
            const auto found = source.find(key);
            if (found != source.end() && found->is_object()) sources.push_back(&*found);
        }
    };
    if (call.metadata.is_object()) add_with_nested(call.metadata, true);
    if (call.telephony && call.telephony->is_object()) add_with_nested(*call.telephony, nested_in_telephony);
    return sources;
}

// Source order outranks key order: the last key found in the first source beats the first key in
// the second. The result is a copy, so it does not depend on the sources afterwards.
std::optional<Json> first_value(const std::vector<const Json*>& sources, const Keys& keys,
                                bool skip_empty_containers) {
    for (const Json* source : sources) {
        for (const std::string& key : keys) {
            const auto found = source->find(key);
            if (found != source->end() && counts_as_value(*found, skip_empty_containers)) return *found;
        }
    }
    return std::nullopt;
}

// Accepts booleans as 1 and 0, finite numbers and decimal text: " 12.5 " gives 12.5, while "12,5"
// gives nothing.
std::optional<double> read_number(const Json& value) {
    if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
    if (value.is_number()) {
        const double number = value.get<double>();
        return std::isfinite(number) ? std::optional<double>(number) : std::nullopt;
    }
    if (!value.is_string()) return std::nullopt;
    const std::string text = text::strip(value.get_ref<const std::string&>());
    if (text.empty()) return std::nullopt;
    // Decimal notation only: strtod would also take hexadecimal, "inf" and "nan", which no metric is.
    for (const char c : text) {
        const bool allowed = (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E';
        if (!allowed) return std::nullopt;
    }
    char* end = nullptr;
    const double number = std::strtod(text.c_str(), &end);
    // The character check lets "1-2" through, but strtod stops after the 1, so the end test
    // refuses it. "1e999" overflows to infinity and fails the finite test.
    if (end != text.c_str() + text.size() || !std::isfinite(number)) return std::nullopt;
    return number;
}

// A string comes back bare, without JSON quotes or escapes; anything else, null included, is
// serialised.
std::string inline_text(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    return json_dumps(value, std::nullopt, false);
}

std::string structured_text(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    return json_dumps(value, 2, false);
}

// Rounds by printing and reading back, so the exact binary value decides: 2.675 is stored slightly
// below that and gives 2.67 at two decimals.
double rounded(double value, int decimals) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    return std::strtod(buffer, nullptr);
}

std::string format_duration(std::optional<double> seconds) {
    if (!seconds || !std::isfinite(*seconds)) return DASH;
    // Rounding comes before the split into fields, so 59.6 becomes 60 and reads "1:00", never
    // "0:60". A tie such as 2.5 gives "0:02".
    long long total = static_cast<long long>(std::nearbyint(*seconds));  // ties to even
    if (total < 0) total = 0;
    char buffer[48];
    if (total >= 3600) {
        std::snprintf(buffer, sizeof buffer, "%lld:%02lld:%02lld", total / 3600, (total / 60) % 60, total % 60);
    } else {
        std::snprintf(buffer, sizeof buffer, "%lld:%02lld", total / 60, total % 60);
    }
    return buffer;
}

std::string moment_text(const DateTime& moment, std::string_view format) {
    const auto wall = moment.utc + moment.offset;
    // floor, unlike a truncating cast, also picks the right day before 1970, which keeps the time
    // of day from going negative.
    const auto day = std::chrono::floor<std::chrono::days>(wall);
    const std::chrono::year_month_day date{day};
    const std::chrono::hh_mm_ss clock{std::chrono::floor<std::chrono::seconds>(wall - day)};
    std::string out;
    char field[16];
    for (std::size_t i = 0; i < format.size(); ++i) {
        // A "%" at the very end has no letter to go with it and is copied as it is.
        if (format[i] != '%' || i + 1 == format.size()) {
            out.push_back(format[i]);
            continue;
        }
        switch (format[++i]) {
            case 'd': std::snprintf(field, sizeof field, "%02u", static_cast<unsigned>(date.day())); break;
            case 'm': std::snprintf(field, sizeof field, "%02u", static_cast<unsigned>(date.month())); break;
            case 'Y': std::snprintf(field, sizeof field, "%04d", static_cast<int>(date.year())); break;
            case 'H': std::snprintf(field, sizeof field, "%02d", static_cast<int>(clock.hours().count())); break;
            case 'M': std::snprintf(field, sizeof field, "%02d", static_cast<int>(clock.minutes().count())); break;
            case 'S': std::snprintf(field, sizeof field, "%02d", static_cast<int>(clock.seconds().count())); break;
            // An unknown letter keeps its percent sign, so "%y" stays "%y" and "%%" stays two
            // signs.
            default: std::snprintf(field, sizeof field, "%%%c", format[i]); break;
        }
        out += field;
    }
    return out;
}

std::string upper(std::string_view text) { return text::upper(text); }

}  // namespace quorvel::desktop::call_values
