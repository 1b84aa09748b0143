/*
 * Turns text from a .env file and the process environment into typed settings. load_dotenv fills
 * the environment, so it has to run before the readers whose settings the file supplies; get_env
 * then copies values out, setting_text strips them, and the parse functions give nothing for text
 * they cannot read. The environment is the only state shared between these steps.
 */
#include "common/env.hpp"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <fstream>

#include "common/text.hpp"

namespace quorvel {

namespace {

std::string unquote(std::string value) {
    // Two characters are required so that a lone quote is not taken as both the opening and the
    // closing one. Single quotes keep backslashes as they are.
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') return value.substr(1, value.size() - 2);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        std::string inner = value.substr(1, value.size() - 2), out;
        for (std::size_t i = 0; i < inner.size(); ++i) {
            if (inner[i] == '\\' && i + 1 < inner.size()) {
                char n = inner[++i];
                switch (n) {
                    case 'n': out.push_back('\n'); break;
                    case 't': out.push_back('\t'); break;
                    case 'r': out.push_back('\r'); break;
                    case '"': out.push_back('"'); break;
                    case '\\': out.push_back('\\'); break;
                    // An unknown escape keeps its backslash, so "C:\dir" survives as written.
                    default: out.push_back('\\'); out.push_back(n); break;
                }
            } else {
                out.push_back(inner[i]);
            }
        }
        return out;
    }
    // An unquoted value ends at " #" (an inline comment).
    auto hash = value.find(" #");
    if (hash != std::string::npos) value = text::rstrip(value.substr(0, hash));
    return value;
}

}  // namespace

bool load_dotenv(const std::filesystem::path& path) {
    std::ifstream in(path);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        // getline leaves the carriage return of a CRLF line ending.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::string s = text::strip(line);
        if (s.empty() || s[0] == '#') continue;
        if (s.rfind("export ", 0) == 0) s = text::strip(s.substr(7));
        // The first '=' splits the line, so a value may hold more of them: A=b=c gives b=c.
        auto eq = s.find('=');
        if (eq == std::string::npos) continue;
        std::string key = text::strip(s.substr(0, eq));
        std::string value = unquote(text::strip(s.substr(eq + 1)));
        // setenv refuses an empty name. With overwrite off, the first of two lines for one key
        // wins.
        if (key.empty()) continue;
        ::setenv(key.c_str(), value.c_str(), /*overwrite=*/0);
    }
    return true;
}

std::optional<std::string> get_env(std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

std::string get_env_or(std::string_view name, std::string_view fallback) {
    auto v = get_env(name);
    return v ? *v : std::string(fallback);
}

std::optional<double> parse_finite_double(std::string_view text) {
    std::string s = text::strip(text);
    if (s.empty()) return std::nullopt;
    // Restricting the characters first keeps out the "inf", "nan" and hexadecimal forms that
    // strtod itself accepts.
    for (char c : s) {
        bool ok = (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E';
        if (!ok) return std::nullopt;
    }
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    // The end pointer catches leftovers such as "1.5.2"; ERANGE and isfinite catch "1e999".
    if (end != s.c_str() + s.size() || errno == ERANGE || !std::isfinite(v)) return std::nullopt;
    return v;
}

std::optional<long long> parse_integer(std::string_view text) {
    std::string s = text::strip(text);
    if (s.empty()) return std::nullopt;
    std::size_t start = (s[0] == '-' || s[0] == '+') ? 1 : 0;
    if (start == s.size()) return std::nullopt;
    for (std::size_t i = start; i < s.size(); ++i)
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(s.c_str(), &end, 10);
    // Only a range failure is left to check, since the loop has admitted nothing but digits after
    // the sign.
    if (errno == ERANGE) return std::nullopt;
    return v;
}

std::optional<long long> parse_saturated_integer(std::string_view text) {
    if (const auto value = parse_integer(text)) return value;
    const std::string s = text::strip(text);
    const std::size_t digits_from = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
    // parse_integer has already refused the text, so an optional sign followed only by digits can
    // only mean overflow: "-99999999999999999999" gives LLONG_MIN, while "+" alone gives nothing.
    if (s.size() > digits_from && s.find_first_not_of("0123456789", digits_from) == std::string::npos) {
        return s[0] == '-' ? LLONG_MIN : LLONG_MAX;
    }
    return std::nullopt;
}

std::optional<std::string> setting_text(std::string_view name, SettingRules rules) {
    const auto value = get_env(name);
    if (!value) return std::nullopt;
    std::string stripped = text::strip(*value);
    if (stripped.empty() && rules.blank_is_unset) return std::nullopt;
    return stripped;
}

std::optional<bool> parse_flag(std::string_view text) {
    std::string s = text::ascii_lower(text::strip(text));
    if (s == "1" || s == "true" || s == "yes" || s == "on") return true;
    if (s == "0" || s == "false" || s == "no" || s == "off" || s.empty()) return false;
    return std::nullopt;
}

}  // namespace quorvel
