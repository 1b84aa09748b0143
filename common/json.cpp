#include "common/json.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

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
    for (; precision <= 17; ++precision) {
        std::snprintf(buf, sizeof buf, "%.*e", precision - 1, v);
        if (std::strtod(buf, nullptr) == v) break;
    }
    std::string s(buf);
    bool negative = s[0] == '-';
    if (negative) s.erase(0, 1);
    auto e = s.find('e');
    int exponent = std::atoi(s.c_str() + e + 1);
    std::string digits;
    for (std::size_t i = 0; i < e; ++i)
        if (s[i] != '.') digits.push_back(s[i]);
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    std::string result;
    if (exponent >= -4 && exponent < 16) {
        if (exponent < 0) {
            result = "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
        } else if (static_cast<int>(digits.size()) <= exponent + 1) {
            result = digits + std::string(static_cast<std::size_t>(exponent + 1 - static_cast<int>(digits.size())), '0') + ".0";
        } else {
            result = digits.substr(0, static_cast<std::size_t>(exponent + 1)) + "." +
                     digits.substr(static_cast<std::size_t>(exponent + 1));
        }
    } else {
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

}  // namespace quorvel
