#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/errors.hpp"

namespace quorvel {

// Reads KEY=VALUE lines from a .env file into the environment without overriding a variable that is
// already set. Blank lines and # comments are skipped, an "export " prefix is allowed, values may be
// single- or double-quoted (double quotes understand \n, \t, \" and \\). A missing file is not an
// error: gives false. Lines that cannot be read are skipped.
bool load_dotenv(const std::filesystem::path& path);

std::optional<std::string> get_env(std::string_view name);
std::string get_env_or(std::string_view name, std::string_view fallback);

// Number readers for settings: surrounding white space is ignored; anything that is not a plain
// finite number (including "inf", "nan", "1e999") gives nothing.
std::optional<double> parse_finite_double(std::string_view text);
std::optional<long long> parse_integer(std::string_view text);

// "1", "true", "yes", "on" (any case) are true; "0", "false", "no", "off" and "" are false;
// anything else gives nothing.
std::optional<bool> parse_flag(std::string_view text);

// Settings read from the environment, the one way every settings reader takes a number, a whole
// number, a flag or a duration. A reader gives `fallback` when the variable is unset, the value when
// its text (white space stripped) reads as asked, and otherwise throws Error(refusal): each setting
// keeps its own kind of error and its own words. A variable holding only blanks is refused like any
// other unreadable text, unless the rules say it stands for an unset one.
struct SettingRules {
    bool blank_is_unset = false;
    // A whole number with more digits than fit reads as the largest (or smallest) one, so that the
    // setting's range check, not its syntax check, refuses it.
    bool saturate_whole_numbers = false;
};

// The stripped text of a setting; nothing when it is unset (or blank, where that counts as unset).
std::optional<std::string> setting_text(std::string_view name, SettingRules rules = {});

// A whole number, where digits beyond what fits read as LLONG_MAX (or LLONG_MIN).
std::optional<long long> parse_saturated_integer(std::string_view text);

template <class Error = ValueError>
double number_setting(std::string_view name, double fallback, std::string_view refusal, SettingRules rules = {}) {
    const auto text = setting_text(name, rules);
    if (!text) return fallback;
    if (const auto value = parse_finite_double(*text)) return *value;
    throw Error(std::string(refusal));
}

template <class Error = ValueError>
long long integer_setting(std::string_view name, long long fallback, std::string_view refusal,
                          SettingRules rules = {}) {
    const auto text = setting_text(name, rules);
    if (!text) return fallback;
    const auto value = rules.saturate_whole_numbers ? parse_saturated_integer(*text) : parse_integer(*text);
    if (value) return *value;
    throw Error(std::string(refusal));
}

// Only the words parse_flag knows count; an empty value is refused rather than read as false.
template <class Error = ValueError>
bool flag_setting(std::string_view name, bool fallback, std::string_view refusal, SettingRules rules = {}) {
    const auto text = setting_text(name, rules);
    if (!text) return fallback;
    if (!text->empty()) {
        if (const auto value = parse_flag(*text)) return *value;
    }
    throw Error(std::string(refusal));
}

// Seconds to wait: a finite number greater than zero.
template <class Error = ValueError>
double seconds_setting(std::string_view name, double fallback, std::string_view refusal, SettingRules rules = {}) {
    const auto text = setting_text(name, rules);
    if (!text) return fallback;
    if (const auto value = parse_finite_double(*text); value && *value > 0) return *value;
    throw Error(std::string(refusal));
}

}  // namespace quorvel
