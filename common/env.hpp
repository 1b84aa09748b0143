#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace quorvel
