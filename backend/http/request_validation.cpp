/*
 * Checks the parts of a request and gathers the problems in one list, so that a client learns of
 * several mistakes from one answer. RequestValidator reads path and query values itself and hands
 * the parsed body to JsonFields, which reads it key by key. A failed read records an issue and
 * returns a placeholder or nothing instead of throwing. A route therefore makes all its reads
 * first, then calls finish(), which throws if the list holds anything, and uses the values after
 * that.
 */
#include "backend/http/request_validation.hpp"

#include <algorithm>
#include <limits>
#include <regex>

#include "common/text.hpp"

namespace quorvel::backend {

namespace {

// Deeper documents are refused before parsing: nothing a route takes nests this far, and the
// printers and destructors of such values recurse.
constexpr int MAX_JSON_DEPTH = 64;

// Adds an "s" for every count but one: 1 gives "1 character", 0 gives "0 characters".
std::string plural(std::size_t n, std::string_view word) {
    return std::to_string(n) + " " + std::string(word) + (n == 1 ? "" : "s");
}

// Joins the choices for a message: a, b and c become "'a', 'b' or 'c'", and a single choice stands
// alone.
std::string quoted_choices(std::initializer_list<std::string_view> allowed) {
    std::string text;
    std::size_t i = 0;
    for (const auto value : allowed) {
        if (i > 0) text += (i + 1 == allowed.size()) ? " or " : ", ";
        text += "'" + std::string(value) + "'";
        ++i;
    }
    return text;
}

// Counts open brackets in one pass without recursion or parsing. The 65th level open at once makes
// it true. Brackets that do not match are not reported here; the parser refuses such text later.
bool nesting_too_deep(std::string_view body) {
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        // Brackets inside a string are text and must not count, so "[[[" as a value adds no depth.
        if (in_string) {
            if (c == '\\') {
                // Skips the escaped character, so that the quote in \" does not end the string.
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > MAX_JSON_DEPTH) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

bool is_json_media_type(std::string_view content_type) {
    const auto semicolon = content_type.find(';');
    // Parameters are cut off and case is ignored: "Application/JSON; charset=utf-8" becomes
    // "application/json". Without a semicolon the whole value is taken.
    std::string type = text::ascii_lower(std::string(text::strip(content_type.substr(0, semicolon))));
    return type == "application/json" || (type.starts_with("application/") && type.ends_with("+json"));
}

// The period is not accepted here; the caller allows it separately, after checking where it
// stands.
bool is_atext(char32_t c) {
    if (c >= 0x80) return text::is_letter(c) || text::is_digit(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::u32string_view(U"!#$%&'*+/=?^_`{|}~-").find(c) != std::u32string_view::npos;
}

bool is_label_char(char32_t c) {
    if (c >= 0x80) return text::is_letter(c) || text::is_digit(c);
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

// Returns the message of the first rule the address breaks, or nothing when it passes. The order
// of the checks matters, since later ones index into parts that earlier ones have shown to be
// non-empty.
std::optional<std::string> email_address_problem(std::string_view address) {
    if (!text::is_valid_utf8(address)) return "The email address is not valid UTF-8.";
    // The length limits below count code points, not bytes, so an accented letter counts as one
    // character.
    const std::u32string cps = text::to_code_points(address);
    if (std::count(cps.begin(), cps.end(), U'@') != 1) {
        return "The email address is not valid. It must have exactly one @-sign.";
    }
    const auto at = cps.find(U'@');
    // Both views point into cps and stay valid as long as it is unchanged.
    const std::u32string_view local(cps.data(), at);
    const std::u32string_view domain(cps.data() + at + 1, cps.size() - at - 1);
    // These two checks must come before the calls to front() and back(), which are undefined on an
    // empty view.
    if (local.empty()) return "There must be something before the @-sign.";
    if (domain.empty()) return "There must be something after the @-sign.";
    if (cps.size() > 254) return "The email address is too long.";
    if (local.size() > 64) return "The email address is too long before the @-sign.";
    if (local.front() == U'.') return "An email address cannot start with a period.";
    if (local.back() == U'.') return "An email address cannot have a period immediately before the @-sign.";
    if (local.find(U"..") != std::u32string_view::npos) return "An email address cannot have two periods in a row.";
    for (const char32_t c : local) {
        if (c != U'.' && !is_atext(c)) return "The email address contains invalid characters before the @-sign.";
    }
    if (domain.front() == U'.') return "An email address cannot have a period immediately after the @-sign.";
    if (domain.back() == U'.') return "An email address cannot end with a period.";
    if (domain.find(U"..") != std::u32string_view::npos) return "An email address cannot have two periods in a row.";
    if (domain.find(U'.') == std::u32string_view::npos) {
        return "The part after the @-sign is not valid. It should have a period.";
    }
    // Walks the labels from left to right: "mail.example.com" gives "mail", "example", "com". The
    // period checks above rule out empty labels, so front() and back() are valid in the loop.
    // Leaving through the break keeps the last label for the check after it.
    std::u32string_view rest = domain;
    std::u32string_view label;
    while (!rest.empty()) {
        const auto dot = rest.find(U'.');
        label = rest.substr(0, dot);
        for (const char32_t c : label) {
            if (!is_label_char(c)) return "The part after the @-sign contains invalid characters.";
        }
        if (label.size() > 63) return "The part after the @-sign is not valid. A label is too long.";
        if (label.front() == U'-' || label.back() == U'-') {
            return "The part after the @-sign is not valid. A label cannot start or end with a hyphen.";
        }
        if (dot == std::u32string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    if (std::all_of(label.begin(), label.end(), [](char32_t c) { return c >= U'0' && c <= U'9'; })) {
        return "The part after the @-sign is not valid. It is not within a valid top-level domain.";
    }
    return std::nullopt;
}

void ValidationIssues::add(Json loc, std::string msg, std::string type) {
    issues_.push_back({std::move(loc), std::move(msg), std::move(type)});
}

// The exception receives the whole list, so the issues are reported together.
void ValidationIssues::raise_if_any() const {
    if (!issues_.empty()) throw RequestValidationError(issues_);
}

// A null object stands for a body that could not be used. Reads then behave as if each key were
// absent. The object is read by later calls and must outlive this reader.
JsonFields::JsonFields(const Json* object, Json loc_prefix, ValidationIssues& issues)
    : object_(object), loc_prefix_(std::move(loc_prefix)), issues_(issues) {}

// Extends a copy of the prefix: prefix ["body"] and key "name" give ["body", "name"].
Json JsonFields::loc(std::string_view key) const {
    Json l = loc_prefix_;
    l.push_back(std::string(key));
    return l;
}

void JsonFields::missing(std::string_view key) {
    // Without an object the body already has an issue of its own, and a "missing" for each field
    // would only bury it.
    if (object_) issues_.add(loc(key), "Field required", "missing");
}

JsonFields::Presence JsonFields::lookup(std::string_view key, const Json*& value) {
    // Recorded before anything can return, so an optional key counts as known to
    // refuse_unknown_keys() even when its value is null or wrong.
    read_keys_.emplace_back(key);
    value = nullptr;
    if (!object_) return Presence::absent;
    const auto it = object_->find(std::string(key));
    if (it == object_->end()) return Presence::absent;
    // For a JSON null the pointer is set too, which lets required() and with_fallback() pass the
    // null on to the type check.
    value = &*it;
    return it->is_null() ? Presence::null : Presence::present;
}

// Stops at the first broken rule, so a field gets at most one issue from here. The result is the
// trimmed text when the rule asks for trimming.
std::optional<std::string> JsonFields::read_text(std::string_view key, const Json& value, const TextRule& rule) {
    if (!value.is_string()) {
        issues_.add(loc(key), "Input should be a valid string", "string_type");
        return std::nullopt;
    }
    // Trimming comes before the length checks, so a value of spaces fails a minimum of 1.
    std::string s = rule.trim ? text::strip(value.get_ref<const std::string&>()) : value.get<std::string>();
    const std::size_t length = text::length(s);
    if (length < rule.min_length) {
        issues_.add(loc(key), "String should have at least " + plural(rule.min_length, "character"),
                    "string_too_short");
        return std::nullopt;
    }
    if (rule.max_length && length > *rule.max_length) {
        issues_.add(loc(key), "String should have at most " + plural(*rule.max_length, "character"),
                    "string_too_long");
        return std::nullopt;
    }
    // regex_match needs the entire string to match, so a pattern works as if anchored at both
    // ends. The pattern is compiled on each call, and one with bad syntax throws std::regex_error
    // instead of adding an issue.
    if (!rule.pattern.empty() && !std::regex_match(s, std::regex(rule.pattern, std::regex::ECMAScript))) {
        issues_.add(loc(key), "String should match pattern '" + rule.pattern + "'", "string_pattern_mismatch");
        return std::nullopt;
    }
    return s;
}

std::optional<std::string> JsonFields::read_email(std::string_view key, const Json& value) {
    // If the text check fails it has recorded the issue already, so nothing is added here.
    auto s = read_text(key, value, {});
    if (!s) return std::nullopt;
    if (const auto problem = email_address_problem(*s)) {
        issues_.add(loc(key), "value is not a valid email address: " + *problem, "value_error");
        return std::nullopt;
    }
    return s;
}

std::optional<Uuid> JsonFields::read_uuid(std::string_view key, const Json& value) {
    if (!value.is_string()) {
        issues_.add(loc(key), "UUID input should be a string", "uuid_type");
        return std::nullopt;
    }
    Uuid id;
    if (!Uuid::try_parse(value.get_ref<const std::string&>(), id)) {
        issues_.add(loc(key), "Input should be a valid UUID", "uuid_parsing");
        return std::nullopt;
    }
    return id;
}

std::optional<long long> JsonFields::read_integer(std::string_view key, const Json& value, const IntegerRule& rule) {
    long long n = 0;
    // The library also answers true to is_number_integer for unsigned values, hence the second
    // test. The parser stores 5 as unsigned and -5 as signed, so body values reach both branches.
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        n = value.get<long long>();
    } else if (value.is_number_unsigned()) {
        const auto u = value.get<unsigned long long>();
        // Values above the signed range are clamped, as a plain cast could turn them negative:
        // 9223372036854775808 becomes 9223372036854775807. An upper bound in the rule then still
        // refuses it, unless that bound is the largest long long itself.
        n = u > static_cast<unsigned long long>(std::numeric_limits<long long>::max())
                ? std::numeric_limits<long long>::max()
                : static_cast<long long>(u);
    } else {
        // Fractions, strings and booleans end here, and so does 5.0, which is stored as a
        // floating-point number.
        issues_.add(loc(key), "Input should be a valid integer", "int_type");
        return std::nullopt;
    }
    if (rule.min && n < *rule.min) {
        issues_.add(loc(key), "Input should be greater than or equal to " + std::to_string(*rule.min),
                    "greater_than_equal");
        return std::nullopt;
    }
    if (rule.max && n > *rule.max) {
        issues_.add(loc(key), "Input should be less than or equal to " + std::to_string(*rule.max),
                    "less_than_equal");
        return std::nullopt;
    }
    return n;
}

std::optional<double> JsonFields::read_number(std::string_view key, const Json& value) {
    // Integers pass too: 3 is returned as 3.0.
    if (!value.is_number()) {
        issues_.add(loc(key), "Input should be a valid number", "float_type");
        return std::nullopt;
    }
    return value.get<double>();
}

std::optional<bool> JsonFields::read_boolean(std::string_view key, const Json& value) {
    // No conversion is tried, so 1 and "true" are refused.
    if (!value.is_boolean()) {
        issues_.add(loc(key), "Input should be a valid boolean", "bool_type");
        return std::nullopt;
    }
    return value.get<bool>();
}

std::optional<std::string> JsonFields::read_choice(std::string_view key, const Json& value,
                                                   std::initializer_list<std::string_view> allowed) {
    // The comparison is exact and case-sensitive. A value that is not a string gets the same issue
    // as an unknown choice, because the message already lists what is accepted.
    if (value.is_string()) {
        const auto& s = value.get_ref<const std::string&>();
        if (std::find(allowed.begin(), allowed.end(), s) != allowed.end()) return s;
    }
    issues_.add(loc(key), "Input should be " + quoted_choices(allowed), "enum");
    return std::nullopt;
}

std::optional<Json> JsonFields::read_object(std::string_view key, const Json& value) {
    // Only the outer type is checked. The caller gets a copy and must check the keys inside it,
    // which refuse_unknown_keys() does not look into.
    if (!value.is_object()) {
        issues_.add(loc(key), "Input should be a valid dictionary", "dict_type");
        return std::nullopt;
    }
    return value;
}

// The three reading forms shared by every kind of field. A null where a value is required fails the
// value's own rule ("Input should be a valid string"), as an absent key fails as "missing".
template <typename T, typename Read>
T JsonFields::required(std::string_view key, T placeholder, Read read) {
    const Json* value = nullptr;
    // Only an absent key is "missing"; a null goes on to read. In either failure the placeholder
    // merely lets the route continue to finish().
    if (lookup(key, value) == Presence::absent) {
        missing(key);
        return placeholder;
    }
    auto result = read(*value);
    return result ? std::move(*result) : placeholder;
}

template <typename T, typename Read>
T JsonFields::with_fallback(std::string_view key, T fallback, T placeholder, Read read) {
    const Json* value = nullptr;
    // The fallback stands in for an absent key only. With integer_or and a fallback of 50, an
    // absent key gives 50, while null or "x" adds an issue and gives the placeholder 0. The
    // fallback itself is not checked against the rule.
    if (lookup(key, value) == Presence::absent) return fallback;
    auto result = read(*value);
    return result ? std::move(*result) : placeholder;
}

template <typename Read>
auto JsonFields::optional(std::string_view key, Read read) -> decltype(read(std::declval<const Json&>())) {
    const Json* value = nullptr;
    // Null and absent both give nothing and add no issue, so the caller cannot tell them apart. A
    // wrong value also gives nothing, but with an issue recorded.
    if (lookup(key, value) != Presence::present) return std::nullopt;
    return read(*value);
}

std::string JsonFields::text(std::string_view key, const TextRule& rule) {
    return required(key, std::string(), [&](const Json& v) { return read_text(key, v, rule); });
}

std::string JsonFields::text_or(std::string_view key, std::string fallback, const TextRule& rule) {
    return with_fallback(key, std::move(fallback), std::string(), [&](const Json& v) { return read_text(key, v, rule); });
}

std::optional<std::string> JsonFields::optional_text(std::string_view key, const TextRule& rule) {
    return optional(key, [&](const Json& v) { return read_text(key, v, rule); });
}

std::string JsonFields::email(std::string_view key) {
    // The email reader always returns either an address that passed the checks or nothing, so the
    // empty string here means a recorded issue or an unusable body.
    return required(key, std::string(), [&](const Json& v) { return read_email(key, v); });
}

std::optional<std::string> JsonFields::optional_email(std::string_view key) {
    return optional(key, [&](const Json& v) { return read_email(key, v); });
}

Uuid JsonFields::uuid(std::string_view key) {
    return required(key, Uuid(), [&](const Json& v) { return read_uuid(key, v); });
}

std::optional<Uuid> JsonFields::optional_uuid(std::string_view key) {
    return optional(key, [&](const Json& v) { return read_uuid(key, v); });
}

long long JsonFields::integer(std::string_view key, const IntegerRule& rule) {
    // The placeholder fixes the type T that required() returns. A plain 0 would make it int and
    // narrow the value that was read.
    return required(key, 0LL, [&](const Json& v) { return read_integer(key, v, rule); });
}

long long JsonFields::integer_or(std::string_view key, long long fallback, const IntegerRule& rule) {
    // The fallback and the placeholder must have the same type, or T cannot be deduced; hence 0LL.
    return with_fallback(key, fallback, 0LL, [&](const Json& v) { return read_integer(key, v, rule); });
}

std::optional<long long> JsonFields::optional_integer(std::string_view key, const IntegerRule& rule) {
    return optional(key, [&](const Json& v) { return read_integer(key, v, rule); });
}

double JsonFields::number(std::string_view key) {
    return required(key, 0.0, [&](const Json& v) { return read_number(key, v); });
}

std::optional<double> JsonFields::optional_number(std::string_view key) {
    return optional(key, [&](const Json& v) { return read_number(key, v); });
}

bool JsonFields::boolean(std::string_view key) {
    return required(key, false, [&](const Json& v) { return read_boolean(key, v); });
}

bool JsonFields::boolean_or(std::string_view key, bool fallback) {
    return with_fallback(key, fallback, false, [&](const Json& v) { return read_boolean(key, v); });
}

std::optional<bool> JsonFields::optional_boolean(std::string_view key) {
    return optional(key, [&](const Json& v) { return read_boolean(key, v); });
}

std::string JsonFields::choice(std::string_view key, std::initializer_list<std::string_view> allowed) {
    return required(key, std::string(), [&](const Json& v) { return read_choice(key, v, allowed); });
}

std::string JsonFields::choice_or(std::string_view key, std::initializer_list<std::string_view> allowed,
                                  std::string fallback) {
    return with_fallback(key, std::move(fallback), std::string(),
                         [&](const Json& v) { return read_choice(key, v, allowed); });
}

std::optional<std::string> JsonFields::optional_choice(std::string_view key,
                                                       std::initializer_list<std::string_view> allowed) {
    return optional(key, [&](const Json& v) { return read_choice(key, v, allowed); });
}

Json JsonFields::object(std::string_view key) {
    // The placeholder is an empty object, not null, so a route that looks up keys in it before
    // finish() still handles an object.
    return required(key, Json::object(), [&](const Json& v) { return read_object(key, v); });
}

Json JsonFields::object_or(std::string_view key, Json fallback) {
    return with_fallback(key, std::move(fallback), Json::object(), [&](const Json& v) { return read_object(key, v); });
}

// Call it after the last read: a key counts as unknown simply because no reader has asked for it
// yet.
void JsonFields::refuse_unknown_keys() {
    if (!object_) return;
    for (const auto& [key, value] : object_->items()) {
        if (std::find(read_keys_.begin(), read_keys_.end(), key) == read_keys_.end()) {
            issues_.add(loc(key), "Extra inputs are not permitted", "extra_forbidden");
        }
    }
}

RequestValidator::RequestValidator(const HttpRequest& request) : request_(request) {}

// A name the route's template lacks throws from path_param() and is not recorded as an issue. The
// id returned for malformed text is not meant for use, as finish() will throw.
Uuid RequestValidator::path_uuid(std::string_view name) {
    Uuid id;
    if (!Uuid::try_parse(request_.path_param(name), id)) {
        issues_.add(Json::array({"path", std::string(name)}), "Input should be a valid UUID", "uuid_parsing");
    }
    return id;
}

// For routes that need one id and nothing else. json_body() is not called, so the body is neither
// parsed nor checked for unknown keys.
Uuid read_path_uuid(const HttpRequest& request, std::string_view name) {
    RequestValidator validator(request);
    const Uuid id = validator.path_uuid(name);
    validator.finish();
    return id;
}

std::optional<Uuid> RequestValidator::query_uuid(std::string_view name) {
    const auto value = request_.query_param(name);
    // An absent parameter is fine here, while a malformed one adds an issue; both give nothing.
    if (!value) return std::nullopt;
    Uuid id;
    if (!Uuid::try_parse(*value, id)) {
        issues_.add(Json::array({"query", std::string(name)}), "Input should be a valid UUID", "uuid_parsing");
        return std::nullopt;
    }
    return id;
}

Uuid RequestValidator::required_query_uuid(std::string_view name) {
    // query_uuid() gives nothing for an absent and for a malformed value, so absence is tested
    // first to record it. When the fallback below is used, the parsing issue is already in the
    // list.
    if (!request_.query_param(name)) {
        issues_.add(Json::array({"query", std::string(name)}), "Field required", "missing");
        return Uuid();
    }
    return query_uuid(name).value_or(Uuid());
}

std::optional<std::string> RequestValidator::query_text(std::string_view name, const TextRule& rule) {
    const auto value = request_.query_param(name);
    if (!value) return std::nullopt;
    // Wrapping the value in an object with one key lets the query use the same text rules as the
    // body, with a location such as ["query", "name"]. The wrapper must live until the read is
    // done.
    const Json wrapped = Json::object({{std::string(name), *value}});
    JsonFields fields(&wrapped, Json::array({"query"}), issues_);
    return fields.optional_text(name, rule);
}

std::optional<long long> RequestValidator::query_integer(std::string_view name, const IntegerRule& rule) {
    const auto value = request_.query_param(name);
    if (!value) return std::nullopt;
    Json parsed;
    const std::string trimmed = text::strip(*value);
    // The digits are checked first because stoll would accept "12abc" as 12. A leading minus is
    // skipped, a leading plus is refused.
    const bool digits = !trimmed.empty() && std::all_of(trimmed.begin() + (trimmed[0] == '-' ? 1 : 0), trimmed.end(),
                                                        [](char c) { return c >= '0' && c <= '9'; });
    // For "-" the range after the sign is empty and all_of is true, so it needs its own test.
    if (!digits || trimmed == "-") {
        issues_.add(Json::array({"query", std::string(name)}),
                    "Input should be a valid integer, unable to parse string as an integer", "int_parsing");
        return std::nullopt;
    }
    try {
        parsed = std::stoll(trimmed);
    } catch (const std::out_of_range&) {
        // A number too large for long long is clamped, so that the rule's bounds can judge it:
        // "99999999999999999999" becomes the largest long long.
        parsed = trimmed[0] == '-' ? std::numeric_limits<long long>::min() : std::numeric_limits<long long>::max();
    }
    const Json wrapped = Json::object({{std::string(name), parsed}});
    JsonFields fields(&wrapped, Json::array({"query"}), issues_);
    return fields.optional_integer(name, rule);
}

// Checks run from the empty body through media type and depth to parsing, and the first failure
// ends them. A body sent without a Content-Type is still tried as JSON.
JsonFields& RequestValidator::json_body() {
    // Later calls return the same reader, so the body is parsed once and the keys read so far stay
    // known for the check in finish().
    if (fields_) return *fields_;
    const Json body_loc = Json::array({"body"});
    // Stays null in every failing case, which tells JsonFields not to report each field as
    // missing.
    const Json* object = nullptr;
    const auto content_type = request_.header("Content-Type");
    if (request_.body.empty()) {
        issues_.add(body_loc, "Field required", "missing");
    } else if (content_type && !is_json_media_type(*content_type)) {
        issues_.add(body_loc, "Input should be a valid dictionary or object to extract fields from",
                    "model_attributes_type");
    } else if (nesting_too_deep(request_.body)) {
        issues_.add(body_loc, "JSON decode error: nesting deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels",
                    "json_invalid");
    } else {
        try {
            // The document is kept in body_ because the reader points into it after this method
            // returns.
            body_ = Json::parse(request_.body);
            if (body_->is_object()) {
                object = &*body_;
            } else {
                issues_.add(body_loc, "Input should be a valid dictionary or object to extract fields from",
                            "model_attributes_type");
            }
        } catch (const Json::parse_error& e) {
            Json loc = body_loc;
            // The parser counts bytes from 1 and the location from 0, so byte 5 is reported as
            // ["body", 4]. Zero is kept as it is, since subtracting from it would wrap around.
            loc.push_back(e.byte > 0 ? e.byte - 1 : 0);
            issues_.add(std::move(loc), "JSON decode error", "json_invalid");
        }
    }
    // The reader is made even after a failure, so a route can read its fields without testing
    // whether the body was usable.
    fields_.emplace(object, body_loc, issues_);
    return *fields_;
}

void RequestValidator::finish() {
    // Unknown keys must be added before the list is raised, or they would go unreported. This is
    // skipped when json_body() was not called.
    if (fields_) fields_->refuse_unknown_keys();
    issues_.raise_if_any();
}

}  // namespace quorvel::backend
