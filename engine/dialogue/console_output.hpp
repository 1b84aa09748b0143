#pragma once

#include <iostream>
#include <mutex>
#include <ostream>
#include <string_view>

namespace quorvel::engine {

// The console's standard output. The dialogue thread prints while the main thread waits at a
// prompt, so every line goes out whole and flushed, and a prompt without a line break is flushed
// at once so the user sees it before typing.
class ConsoleOutput {
public:
    explicit ConsoleOutput(std::ostream& stream = std::cout) : stream_(&stream) {}
    ConsoleOutput(const ConsoleOutput&) = delete;
    ConsoleOutput& operator=(const ConsoleOutput&) = delete;

    void line(std::string_view text = {}) {
        std::lock_guard lock(mutex_);
        *stream_ << text << '\n';
        stream_->flush();
    }

    void prompt(std::string_view text) {
        std::lock_guard lock(mutex_);
        *stream_ << text;
        stream_->flush();
    }

private:
    std::ostream* stream_;
    std::mutex mutex_;
};

}  // namespace quorvel::engine
