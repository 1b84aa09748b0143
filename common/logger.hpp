#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace quorvel {

// Writes one diagnostic line to standard output, whole, even when several threads log at once.
void log_line(std::string_view line);

// Replaces where lines go (tests capture them); an empty function restores standard output.
void set_log_sink(std::function<void(std::string_view)> sink);

enum class LogLevel { debug, info, warning, error };

// A named logger whose lines begin with a bracketed tag such as "[sip-registration]".
class Logger {
public:
    explicit Logger(std::string tag) : tag_(std::move(tag)) {}

    void debug(std::string_view message) const { write(LogLevel::debug, message); }
    void info(std::string_view message) const { write(LogLevel::info, message); }
    void warning(std::string_view message) const { write(LogLevel::warning, message); }
    void error(std::string_view message) const { write(LogLevel::error, message); }
    void write(LogLevel level, std::string_view message) const;

    const std::string& tag() const { return tag_; }

private:
    std::string tag_;
};

// Lines below this level are dropped; QUORVEL_LOG_LEVEL (debug, info, warning, error) sets it at start.
void set_log_level(LogLevel level);
LogLevel log_level();

}  // namespace quorvel
