#pragma once

#include <string>
#include <string_view>

#include "common/errors.hpp"
#include "common/interruption.hpp"
#include "engine/dialogue/console_output.hpp"

namespace quorvel::engine {

// The user pressed Ctrl+C while the console waited for (or worked before) an answer. Work the key
// press stopped ends with the OperationInterrupted this is one of.
class InputInterrupted : public OperationInterrupted {
public:
    InputInterrupted() : OperationInterrupted("Input was interrupted.") {}
};

// Standard input has ended (Ctrl+D, or the other end closed).
class InputClosed : public Error {
public:
    InputClosed() : Error("Input stream was closed.") {}
};

// Reads the console's answers line by line from a descriptor (standard input by default). While an
// instance lives, Ctrl+C no longer ends the process: the signal only marks an interrupt, which the
// next (or the current, blocked) read reports as InputInterrupted, and which stops the work of an
// armed InterruptibleWork at once. Only one instance at a time.
class ConsoleInput {
public:
    explicit ConsoleInput(int fd = 0);
    ~ConsoleInput();
    ConsoleInput(const ConsoleInput&) = delete;
    ConsoleInput& operator=(const ConsoleInput&) = delete;

    // Shows the prompt, then gives the next line without its line break. A pending or arriving
    // interrupt is InputInterrupted, the end of input InputClosed (a last line without a line break
    // is still given first).
    std::string read_line(ConsoleOutput& output, std::string_view prompt);

private:
    int fd_;
    std::string buffer_;
    bool closed_ = false;
};

}  // namespace quorvel::engine
