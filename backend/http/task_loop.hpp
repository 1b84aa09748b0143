#pragma once

#include <exception>
#include <functional>
#include <memory>

namespace quorvel::backend {

// The serial loop that a connection's background work runs on: everything posted here runs one at
// a time, in order, and never at the same time as the connection's own callbacks, so the
// connection's objects need no lock. Unlike the connection itself, the loop keeps running after
// the connection has ended (work that outlives its socket, a teardown that waits for work in
// flight); it stops only with the server. Thread-safe.
class TaskLoop {
public:
    virtual ~TaskLoop() = default;

    // Runs fn on the loop after what is already queued there. What one thread posts runs in the
    // order posted.
    virtual void post(std::function<void()> fn) = 0;

    // Runs work on a worker thread (recognition, translation, reading a speech response), then done
    // on the loop with the exception work threw, or null; done comes after everything work posted.
    virtual void run_blocking(std::function<void()> work, std::function<void(std::exception_ptr)> done) = 0;

    // A serial loop of its own on the same event loop and workers, in step with no connection: for
    // work that any connection may hand on to and that outlives each of them (a listener's speech,
    // which a newer connection of that listener takes over).
    virtual std::shared_ptr<TaskLoop> new_loop() = 0;
};

}  // namespace quorvel::backend
