#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "backend/http/http_request.hpp"
#include "backend/http/task_loop.hpp"

namespace quorvel::backend {

// How a WebSocket connection ended: the close code and reason of the side that closed first, 1005
// when the peer's close frame carried no code, 1006 when the connection broke without a close frame.
struct WebSocketCloseInfo {
    std::uint16_t code = 1006;
    std::string reason;
};

// Keeps a session from reading its next message while alive; the last copy released (destroyed or
// release()) lets reading go on, from any thread.
class ReadingHold {
public:
    ReadingHold() = default;
    explicit ReadingHold(std::shared_ptr<void> token) : token_(std::move(token)) {}
    void release() { token_.reset(); }
    bool active() const { return token_ != nullptr; }

private:
    std::shared_ptr<void> token_;
};

// A delayed call that can be called off before it runs.
class ScheduledCall {
public:
    ScheduledCall() = default;
    explicit ScheduledCall(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
    void cancel() {
        if (cancel_) cancel_();
    }

private:
    std::function<void()> cancel_;
};

// One open WebSocket connection, as its handler sees it. Every handler callback runs on the
// session's strand, one at a time; the members below say which may be called from other threads.
class WebSocketSession : public std::enable_shared_from_this<WebSocketSession> {
public:
    virtual ~WebSocketSession() = default;

    // The upgrade request: path parameters, query, headers (Authorization) and client address.
    virtual const HttpRequest& request() const = 0;

    // Queue a frame. Thread-safe; frames queued on the strand leave in program order, frames queued
    // from another thread in the order of that thread's calls. Once the session closes, dropped.
    virtual void send_text(std::string text) = 0;
    virtual void send_binary(std::string bytes) = 0;
    // A text frame and the binary frame that belongs to it, queued together so that no other frame
    // can fall between them.
    virtual void send_text_then_binary(std::string text, std::string bytes) = 0;
    // The same, and `written` runs on the strand once the socket has taken both frames (never when
    // the connection ends first): for a sender that keeps its own bounded queue and hands the
    // session one piece at a time, so that a client that stops reading holds up only that queue.
    virtual void send_text_then_binary(std::string text, std::string bytes, std::function<void()> written) = 0;

    // Sends what is queued, then the close frame with this code and reason (a reason longer than a
    // close frame can hold is cut). Thread-safe; later calls change nothing.
    virtual void close(std::uint16_t code, std::string reason) = 0;

    // True until a close was sent or received, or the connection failed.
    virtual bool is_open() const = 0;

    // Runs fn on the session's strand, after what is already queued there. Thread-safe: the way
    // other threads hand results to a connection. Dropped once the session has ended.
    virtual void post(std::function<void()> fn) = 0;

    // Runs fn on the strand after the delay, unless cancelled or the session has ended first.
    virtual ScheduledCall post_after(std::chrono::milliseconds delay, std::function<void()> fn) = 0;

    // Runs work on the server's worker pool (for blocking calls: the database, files, remote APIs),
    // then done on the strand with the exception work threw, or null. done also runs after the
    // session has ended, so that its owner can release what it holds; it is skipped only when the
    // server itself is stopping.
    virtual void run_blocking(std::function<void()> work, std::function<void(std::exception_ptr)> done) = 0;

    // Asks the kernel for a send buffer of about this size. A connection that streams live media
    // keeps it small, so that what waits for a slow reader waits in the sender's own queue, where
    // it can still be judged by its age, rather than in the kernel. Thread-safe.
    virtual void set_send_buffer_size(std::size_t bytes) {}

    // No further message is read while the hold lives; messages wait in the socket, in order.
    virtual ReadingHold hold_reading() = 0;

    // The session's strand as a loop that outlives the session: what is posted there runs one at a
    // time with the handler's callbacks while the connection is open, and still runs after it has
    // ended (until the server stops), for work that must finish after its socket has gone.
    virtual std::shared_ptr<TaskLoop> task_loop() = 0;
};

// What a WebSocket route does with one connection. Callbacks run on the session's strand.
// on_close runs exactly once, as the last callback, whoever ended the connection; after it the
// session lets the handler go.
class WebSocketHandler {
public:
    virtual ~WebSocketHandler() = default;
    virtual void on_open(WebSocketSession& session) {}
    virtual void on_text(WebSocketSession& session, std::string text) {}
    virtual void on_binary(WebSocketSession& session, std::string bytes) {}
    virtual void on_close(WebSocketSession& session, const WebSocketCloseInfo& info) {}
};

// Builds the handler of one connection from its upgrade request. Throwing HttpError refuses the
// upgrade with that HTTP answer; a handler that wants the connection accepted before it refuses
// (to send a reason and a close code) decides in on_open instead.
using WebSocketHandlerFactory = std::function<std::shared_ptr<WebSocketHandler>(const HttpRequest& request)>;

}  // namespace quorvel::backend
