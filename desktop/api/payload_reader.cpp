/*
 * Converts the values of one JSON object into typed C++ values and throws an error that names the
 * key when a value does not fit. Lookups start at find, which tells an absent key from a null one,
 * while has and required treat the two alike. The optional getters first rule out a missing value
 * and then use the same conversion as the strict getters. The reader holds a reference to the
 * payload, so the Json passed in must outlive it.
 */
#include "desktop/api/payload_reader.hpp"

#include <cmath>
#include <limits>

#include "common/text.hpp"

namespace quorvel::desktop {

namespace {

std::string quoted_key(std::string_view key) { return "'" + std::string(key) + "'"; }

}  // namespace

// Numbers are accepted and written as JSON writes them, so 42 becomes "42"; booleans, null, arrays
// and objects throw.
std::string json_value_text(std::string_view key, const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_number()) return value.dump();
    throw TypeError(quoted_key(key) + " must be text, not " + json_kind(value) + ".");
}

PayloadReader::PayloadReader(const Json& payload) : payload_(payload) {
    if (!payload.is_object()) throw TypeError("payload must be a dictionary.");
}

// The pointer leads into the payload itself, so it is valid only as long as that object is neither
// changed nor destroyed.
const Json* PayloadReader::find(std::string_view key) const {
    const auto it = payload_.find(key);
    return it == payload_.end() ? nullptr : &*it;
}

bool PayloadReader::has(std::string_view key) const {
    const Json* value = find(key);
    return value && !value->is_null();
}

const Json& PayloadReader::required(std::string_view key) const {
    const Json* value = find(key);
    if (!value || value->is_null()) throw MissingKeyError("Missing required key " + quoted_key(key) + ".");
    return *value;
}

std::string PayloadReader::text_of(std::string_view key, const Json& value) const { return json_value_text(key, value); }

std::string PayloadReader::text(std::string_view key) const { return text_of(key, required(key)); }

std::string PayloadReader::text_or(std::string_view key, std::string fallback) const {
    // has has already ruled out a null pointer, so the result of find can be dereferenced here.
    return has(key) ? text_of(key, *find(key)) : std::move(fallback);
}

std::optional<std::string> PayloadReader::optional_text(std::string_view key) const {
    if (!has(key)) return std::nullopt;
    std::string value = text_of(key, *find(key));
    if (value.empty()) return std::nullopt;
    return value;
}

std::optional<std::string> PayloadReader::optional_trimmed_text(std::string_view key) const {
    if (!has(key)) return std::nullopt;
    // Trimming comes before the emptiness test, so "  " gives nothing here, whereas optional_text
    // would return it.
    std::string value = text::strip(text_of(key, *find(key)));
    if (value.empty()) return std::nullopt;
    return value;
}

Uuid PayloadReader::uuid(std::string_view key) const {
    const std::string value = text(key);
    Uuid id;
    if (!Uuid::try_parse(value, id)) throw ValueError(quoted_key(key) + " is not a UUID.");
    return id;
}

std::optional<Uuid> PayloadReader::optional_uuid(std::string_view key) const {
    // Only tests for presence; uuid then reads the key again, so a non-empty malformed text still
    // throws.
    if (!optional_text(key)) return std::nullopt;
    return uuid(key);
}

DateTime PayloadReader::time(std::string_view key) const {
    const Json& value = required(key);
    // Stricter than text: a number is refused here and not turned into text for the parser.
    if (!value.is_string()) throw TypeError(quoted_key(key) + " must be ISO 8601 text, not " + json_kind(value) + ".");
    try {
        return DateTime::parse(value.get<std::string>());
    } catch (const ValueError&) {
        throw ValueError(quoted_key(key) + " is not an ISO 8601 date and time.");
    }
}

std::optional<DateTime> PayloadReader::optional_time(std::string_view key) const {
    const Json* value = find(key);
    // Looks at the raw value because optional_text would accept a number as text; this way a
    // number reaches time and gets its TypeError.
    if (!value || value->is_null() || (value->is_string() && value->get<std::string>().empty())) return std::nullopt;
    return time(key);
}

long long PayloadReader::whole_number(std::string_view key) const {
    const Json& value = required(key);
    if (value.is_number_integer()) return value.get<long long>();
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // 3.0 passes and gives 3, while 3.5 throws. The bound lies just below 2^53 (about
        // 9.007e15), up to which a double holds whole numbers exactly, so the cast loses nothing.
        if (std::isfinite(number) && std::trunc(number) == number && std::fabs(number) < 9.0e15) {
            return static_cast<long long>(number);
        }
        throw ValueError(quoted_key(key) + " must be a whole number.");
    }
    throw TypeError(quoted_key(key) + " must be a number, not " + json_kind(value) + ".");
}

std::optional<double> PayloadReader::optional_real(std::string_view key) const {
    if (!has(key)) return std::nullopt;
    const Json& value = *find(key);
    if (!value.is_number()) throw TypeError(quoted_key(key) + " must be a number, not " + json_kind(value) + ".");
    return value.get<double>();
}

bool PayloadReader::flag(std::string_view key) const {
    const Json* value = find(key);
    if (!value) throw MissingKeyError("Missing required key " + quoted_key(key) + ".");
    // The key exists at this point, so the fallback passed here is never used.
    return flag_or(key, false);
}

bool PayloadReader::flag_or(std::string_view key, bool fallback) const {
    const Json* value = find(key);
    if (!value) return fallback;
    // Null wins over the fallback: flag_or(key, true) gives false for a null value.
    if (value->is_null()) return false;
    if (!value->is_boolean()) throw TypeError(quoted_key(key) + " must be a boolean, not " + json_kind(*value) + ".");
    return value->get<bool>();
}

std::optional<bool> PayloadReader::optional_flag(std::string_view key) const {
    // Null is filtered out first, or flag_or would report it as false.
    if (!has(key)) return std::nullopt;
    return flag_or(key, false);
}

Json PayloadReader::object_or_empty(std::string_view key) const {
    const Json* value = find(key);
    return value && value->is_object() ? *value : Json::object();
}

std::optional<Json> PayloadReader::optional_object(std::string_view key) const {
    const Json* value = find(key);
    if (!value || !value->is_object()) return std::nullopt;
    return *value;
}

}  // namespace quorvel::desktop
