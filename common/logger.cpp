/*
 * Formats tagged log lines, drops those below the current level, and sends the rest to a
 * replaceable sink or standard output. Logger::write asks log_level for the threshold, builds the
 * complete line without holding the lock, then passes it to log_line. One mutex guards both the
 * sink and the level, and it is taken separately for the two calls.
 */
#include "common/logger.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace quorvel {

namespace {

std::mutex& sink_mutex() {
    static std::mutex m;
    return m;
}

// Callers must hold sink_mutex for as long as they use the reference.
std::function<void(std::string_view)>& sink() {
    static std::function<void(std::string_view)> s;
    return s;
}

LogLevel initial_level() {
    const char* v = std::getenv("QUORVEL_LOG_LEVEL");
    if (!v) return LogLevel::info;
    std::string s(v);
    if (s == "debug") return LogLevel::debug;
    if (s == "warning") return LogLevel::warning;
    if (s == "error") return LogLevel::error;
    // Matching is exact, so "DEBUG" or an unknown word falls back to info.
    return LogLevel::info;
}

LogLevel& level_ref() {
    static LogLevel level = initial_level();
    return level;
}

const char* level_word(LogLevel level) {
    switch (level) {
        case LogLevel::debug: return "DEBUG";
        case LogLevel::info: return "INFO";
        case LogLevel::warning: return "WARNING";
        case LogLevel::error: return "ERROR";
    }
    return "INFO";
}

}  // namespace

void log_line(std::string_view line) {
    std::lock_guard lock(sink_mutex());
    // The sink runs under the lock, so lines reach it one at a time; it must not log or replace
    // the sink itself, as the mutex is not recursive.
    if (sink()) {
        sink()(line);
        return;
    }
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void set_log_sink(std::function<void(std::string_view)> s) {
    std::lock_guard lock(sink_mutex());
    sink() = std::move(s);
}

void set_log_level(LogLevel level) {
    std::lock_guard lock(sink_mutex());
    level_ref() = level;
}

LogLevel log_level() {
    std::lock_guard lock(sink_mutex());
    return level_ref();
}

void Logger::write(LogLevel level, std::string_view message) const {
    if (static_cast<int>(level) < static_cast<int>(log_level())) return;
    std::string line = tag_;
    if (level != LogLevel::info) {
        line += " ";
        line += level_word(level);
    }
    line += " ";
    // Peers put text of their own into log lines (reason phrases, realms, error bodies): a line break
    // or a terminal escape among it must not forge a line or rewrite the console, so control bytes are
    // written as escapes. UTF-8 text passes as it is.
    line.reserve(line.size() + message.size());
    for (const char c : message) {
        // Where char is signed, UTF-8 bytes are negative; as unsigned values they pass the 0x20
        // test.
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7f) {
            line += c;
        } else if (c == '\n') {
            line += "\\n";
        } else if (c == '\r') {
            line += "\\r";
        } else if (c == '\t') {
            line += "\\t";
        } else {
            static constexpr char hex[] = "0123456789abcdef";
            line += "\\x";
            // The high four bits, then the low four: ESC, 0x1b, becomes \x1b.
            line += hex[byte >> 4];
            line += hex[byte & 0x0f];
        }
    }
    log_line(line);
}

}  // namespace quorvel
