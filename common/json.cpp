#include "common/json.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/errors.hpp"
#include "common/text.hpp"

namespace quorvel {

namespace {

void write_string(std::string& out, const std::string& s, bool ensure_ascii) {
    out.push_back('"');
    char buf[16];
    for (char32_t c : text::to_code_points(s)) {
        switch (c) {
            case U'"': out += "\\\""; continue;
            case U'\\': out += "\\\\"; continue;
            case U'\n': out += "\\n"; continue;
            case U'\r': out += "\\r"; continue;
            case U'\t': out += "\\t"; continue;
            case U'\b': out += "\\b"; continue;
            case U'\f': out += "\\f"; continue;
            default: break;
        }
        // Control characters need an escape in either mode; ensure_ascii also escapes DEL (0x7F),
        // which JSON itself would allow raw.
        if (c < 0x20 || (ensure_ascii && c >= 0x7F)) {
            if (c >= 0x10000) {
                char32_t v = c - 0x10000;
                std::snprintf(buf, sizeof buf, "\\u%04x\\u%04x", static_cast<unsigned>(0xD800 + (v >> 10)),
                              static_cast<unsigned>(0xDC00 + (v & 0x3FF)));
            } else {
                std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
            }
            out += buf;
        } else {
            out += text::from_code_point(c);
        }
    }
    out.push_back('"');
}

void write_float(std::string& out, double v) {
    if (std::isnan(v)) {
        // JSON has no literal for NaN or the infinities; the words are the ones Python's json
        // module writes, and a strict parser refuses them.
        out += "NaN";
        return;
    }
    if (std::isinf(v)) {
        out += v > 0 ? "Infinity" : "-Infinity";
        return;
    }
    // Shortest digits that read back to the same double, laid out like Python's float repr:
    // fixed notation for exponents -4..15, scientific otherwise, always with a point or exponent.
    char buf[48];
    int precision = 1;
    // Seventeen significant digits always identify a double, so the loop ends with a usable text;
    // 0.1 already matches at precision 1 as "1e-01".
    for (; precision <= 17; ++precision) {
        std::snprintf(buf, sizeof buf, "%.*e", precision - 1, v);
        if (std::strtod(buf, nullptr) == v) break;
    }
    std::string s(buf);
    bool negative = s[0] == '-';
    if (negative) s.erase(0, 1);
    auto e = s.find('e');
    // The scientific text gives two parts to lay out again: 1234.5 arrives as "1.2345e+03", so
    // exponent is 3 and digits becomes "12345".
    int exponent = std::atoi(s.c_str() + e + 1);
    std::string digits;
    for (std::size_t i = 0; i < e; ++i)
        if (s[i] != '.') digits.push_back(s[i]);
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    std::string result;
    if (exponent >= -4 && exponent < 16) {
        if (exponent < 0) {
            // The point lies before all digits: 0.00012 has digits "12" and exponent -4, so three
            // zeros come between.
            result = "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
        } else if (static_cast<int>(digits.size()) <= exponent + 1) {
            // All digits lie before the point and zeros fill up to it: 1500 has digits "15" and
            // exponent 3, which gives "1500.0".
            result = digits + std::string(static_cast<std::size_t>(exponent + 1 - static_cast<int>(digits.size())), '0') + ".0";
        } else {
            result = digits.substr(0, static_cast<std::size_t>(exponent + 1)) + "." +
                     digits.substr(static_cast<std::size_t>(exponent + 1));
        }
    } else {
        // 1e16 ends up here and gives "1e+16"; the exponent keeps a sign and at least two digits.
        result = digits.substr(0, 1);
        if (digits.size() > 1) result += "." + digits.substr(1);
        char eb[16];
        std::snprintf(eb, sizeof eb, "e%c%02d", exponent < 0 ? '-' : '+', exponent < 0 ? -exponent : exponent);
        result += eb;
    }
    if (negative) out.push_back('-');
    out += result;
}

void write(std::string& out, const Json& v, std::optional<int> indent, bool ensure_ascii, int depth) {
    // Dereferences indent, so it may be called only when an indent is set.
    auto newline = [&](int d) {
        out.push_back('\n');
        out.append(static_cast<std::size_t>(*indent * d), ' ');
    };
    switch (v.type()) {
        case Json::value_t::null: out += "null"; break;
        case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
        case Json::value_t::number_integer: out += std::to_string(v.get<long long>()); break;
        case Json::value_t::number_unsigned: out += std::to_string(v.get<unsigned long long>()); break;
        case Json::value_t::number_float: write_float(out, v.get<double>()); break;
        case Json::value_t::string: write_string(out, v.get_ref<const std::string&>(), ensure_ascii); break;
        case Json::value_t::array: {
            if (v.empty()) {
                out += "[]";
                break;
            }
            out.push_back('[');
            bool first = true;
            for (const auto& item : v) {
                // With an indent the line break follows the comma, so no blank is left at the
                // line's end.
                if (!first) out += indent ? "," : ", ";
                if (indent) newline(depth + 1);
                write(out, item, indent, ensure_ascii, depth + 1);
                first = false;
            }
            if (indent) newline(depth);
            out.push_back(']');
            break;
        }
        case Json::value_t::object: {
            if (v.empty()) {
                out += "{}";
                break;
            }
            out.push_back('{');
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out += indent ? "," : ", ";
                if (indent) newline(depth + 1);
                write_string(out, it.key(), ensure_ascii);
                out += ": ";
                write(out, it.value(), indent, ensure_ascii, depth + 1);
                first = false;
            }
            if (indent) newline(depth);
            out.push_back('}');
            break;
        }
        // Binary and discarded values have no JSON form and come out as null.
        default: out += "null"; break;
    }
}

}  // namespace

std::string json_dumps(const Json& value, std::optional<int> indent, bool ensure_ascii) {
    std::string out;
    write(out, value, indent, ensure_ascii, 0);
    return out;
}

Json json_parse(std::string_view text, std::string_view what) {
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const Json::parse_error&) {
        throw ValueError(std::string(what) + " is not valid JSON.");
    }
}

std::string json_kind(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return "boolean";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "integer";
        case Json::value_t::number_float: return "number";
        case Json::value_t::string: return "string";
        case Json::value_t::array: return "array";
        case Json::value_t::object: return "object";
        default: return "value";
    }
}

namespace {

// Strings shorter than this go through the library as they are: lifting them costs more than it saves.
constexpr std::size_t BULK_STRING_MIN = 256;

// The lifted strings stand in the text as "\u0000<index>". Only an escape can put a NUL into a
// parsed string, and texts holding that escape are parsed as they are, so no value of the text can
// be taken for a stand-in.
constexpr std::string_view STAND_IN_ESCAPE = "\\u0000";

struct LiftedSpan {
    std::size_t begin;  // first character of the string's content
    std::size_t end;    // its closing quote
};

// The content spans of long string values made only of printable ASCII without escapes. Keys stay.
std::vector<LiftedSpan> long_plain_strings(std::string_view text) {
    std::vector<LiftedSpan> spans;
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        // i stands outside a string here, so the next quote opens one.
        const void* quote = std::memchr(text.data() + i, '"', n - i);
        if (quote == nullptr) break;
        const std::size_t start = static_cast<std::size_t>(static_cast<const char*>(quote) - text.data()) + 1;
        std::size_t j = start;
        bool plain = true;
        while (j < n) {
            const auto c = static_cast<unsigned char>(text[j]);
            if (c == '"') break;
            if (c == '\\') {
                plain = false;
                // Skips the escaped character too, so that \" does not end the string.
                j += 2;
                continue;
            }
            // Strings with raw control bytes or bytes from 0x80 up stay in the text, so that the
            // parser still checks them.
            if (c < 0x20 || c >= 0x80) plain = false;
            ++j;
        }
        if (j >= n) break;  // unterminated: the parser reports it
        if (plain && j - start >= BULK_STRING_MIN) {
            std::size_t after = j + 1;
            while (after < n && (text[after] == ' ' || text[after] == '\t' || text[after] == '\n' || text[after] == '\r')) {
                ++after;
            }
            // A colon after the closing quote marks a key. Keys must stay, because the restoring
            // walk visits values only.
            if (after >= n || text[after] != ':') spans.push_back({start, j});
        }
        i = j + 1;
    }
    return spans;
}

}  // namespace

Json json_parse_bulk(std::string_view text) {
    if (text.size() < BULK_STRING_MIN || text.find(STAND_IN_ESCAPE) != std::string_view::npos) return Json::parse(text);
    const std::vector<LiftedSpan> spans = long_plain_strings(text);
    if (spans.empty()) return Json::parse(text);

    std::string shortened;
    shortened.reserve(text.size() / 8 + spans.size() * 16);
    std::size_t from = 0;
    for (std::size_t k = 0; k < spans.size(); ++k) {
        shortened.append(text.substr(from, spans[k].begin - from));
        shortened.append(STAND_IN_ESCAPE);
        shortened.append(std::to_string(k));
        from = spans[k].end;
    }
    shortened.append(text.substr(from));
    Json value = Json::parse(shortened);

    // Put each string back in its place; iterative, since nesting depth is the sender's choice.
    std::vector<Json*> pending{&value};
    while (!pending.empty()) {
        Json* node = pending.back();
        pending.pop_back();
        if (node->is_structured()) {
            for (auto& child : *node) pending.push_back(&child);
        } else if (node->is_string()) {
            const auto& s = node->get_ref<const std::string&>();
            if (s.empty() || s[0] != '\0') continue;
            // k is read before the assignment below, which destroys the string s refers to.
            const std::size_t k = std::stoul(s.substr(1));
            *node = std::string(text.substr(spans[k].begin, spans[k].end - spans[k].begin));
        }
    }
    return value;
}

}  // namespace quorvel
