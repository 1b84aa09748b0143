/*
 * Turns a descriptor into prompted lines that Ctrl+C can break into. The SIGINT handler writes a
 * byte to a pipe, and read_line polls that pipe beside the input, so a signal that lands just
 * before the wait still ends it. The pipe, the previous handler and the in-use flag belong to the
 * whole process, not to an instance. The constructor makes the pipe before it installs the
 * handler, and the destructor restores the old handler before it closes the pipe.
 */
#include "engine/dialogue/console_input.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

namespace quorvel::engine {
namespace {

// The self-pipe that turns the signal into something a poll can wait for.
int interrupt_pipe[2] = {-1, -1};
std::atomic<bool> instance_alive{false};
struct sigaction previous_action {};

// Runs in signal context: errno is kept for the code it broke into, and the write cannot block.
// When the pipe is full the byte is dropped, but those already in it still report the interrupt.
extern "C" void on_interrupt(int) {
    const int saved = errno;
    request_interruption();
    const char byte = 'i';
    [[maybe_unused]] const auto ignored = ::write(interrupt_pipe[1], &byte, 1);
    errno = saved;
}

bool drain_interrupts() {
    bool any = false;
    char bytes[64];
    while (::read(interrupt_pipe[0], bytes, sizeof bytes) > 0) any = true;
    return any;
}

}  // namespace

ConsoleInput::ConsoleInput(int fd) : fd_(fd) {
    if (instance_alive.exchange(true)) throw StateError("Console input is already in use.");
    if (::pipe2(interrupt_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        instance_alive = false;
        throw std::system_error(errno, std::generic_category(), "cannot create the interrupt pipe");
    }
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    // Other threads' system calls simply resume; the reader learns of the signal through the pipe.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, &previous_action);
}

ConsoleInput::~ConsoleInput() {
    ::sigaction(SIGINT, &previous_action, nullptr);
    ::close(interrupt_pipe[0]);
    ::close(interrupt_pipe[1]);
    interrupt_pipe[0] = interrupt_pipe[1] = -1;
    instance_alive = false;
}

std::string ConsoleInput::read_line(ConsoleOutput& output, std::string_view prompt) {
    output.prompt(prompt);
    for (;;) {
        // Tested before the buffer, so an interrupt wins over lines already read. Several presses
        // drained together give one InputInterrupted.
        if (drain_interrupts()) throw InputInterrupted();
        if (const auto end = buffer_.find('\n'); end != std::string::npos) {
            std::string line = buffer_.substr(0, end);
            // If "a\nb\n" arrived in one read, this call gives "a" and leaves "b\n", which the
            // next call returns without polling.
            buffer_.erase(0, end + 1);
            return line;
        }
        if (closed_) {
            if (buffer_.empty()) throw InputClosed();
            std::string line = std::move(buffer_);
            // A moved-from string has no promised content; emptying it makes the next call throw
            // InputClosed.
            buffer_.clear();
            return line;
        }
        pollfd fds[2] = {{fd_, POLLIN, 0}, {interrupt_pipe[0], POLLIN, 0}};
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "cannot wait for input");
        }
        if (fds[1].revents != 0) continue;  // the interrupt is reported at the top of the loop
        if (fds[0].revents == 0) continue;
        char bytes[4096];
        const ssize_t n = ::read(fd_, bytes, sizeof bytes);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            // A terminal that went away reads as the end of input.
            if (errno == EIO) {
                closed_ = true;
                continue;
            }
            throw std::system_error(errno, std::generic_category(), "cannot read input");
        }
        if (n == 0) {
            closed_ = true;
            continue;
        }
        buffer_.append(bytes, static_cast<std::size_t>(n));
    }
}

}  // namespace quorvel::engine
