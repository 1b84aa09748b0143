#pragma once

#include "common/errors.hpp"

// The user's request (Ctrl+C in the console) that the work running now stop. The console arms it
// around the work a key press should end; while it is armed, the signal handler marks the request,
// and every step that may block for long (a request's transfer, a recording, a playback, the
// opening of a connection) looks at the mark while it waits and ends with OperationInterrupted.
// Outside an armed stretch a key press marks nothing, so background work the user did not ask to
// stop (a continuous dialogue's turn) is never cut short by it.
namespace quorvel {

class OperationInterrupted : public Error {
public:
    OperationInterrupted() : Error("The operation was interrupted by the user.") {}

protected:
    explicit OperationInterrupted(const std::string& message) : Error(message) {}
};

// For a signal handler: lock-free, no allocation.
void request_interruption() noexcept;
bool interruption_requested() noexcept;
// Throws OperationInterrupted when the request is marked.
void throw_if_interrupted();

// Arms the request for its lifetime, clear at both ends. Not nested.
class InterruptibleWork {
public:
    InterruptibleWork() noexcept;
    ~InterruptibleWork();
    InterruptibleWork(const InterruptibleWork&) = delete;
    InterruptibleWork& operator=(const InterruptibleWork&) = delete;
};

}  // namespace quorvel
