#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "infrastructure/openai/openai_endpoint.hpp"
#include "infrastructure/openai/websocket_connection.hpp"

// The realtime transcription operation of the OpenAI API and the loop its sockets run on.
//
// A transcription socket belongs to one audio connection, whose work runs on a serial executor of
// its own, while WebSocketConnection must be driven from one loop thread. RealtimeSocketLoop is that
// thread, shared by every socket of the process; RealtimeSocket is a handle that may be used from any
// thread and hands each operation to the loop. Its callbacks run on the loop's thread and must only
// pass their argument on (to the owner's executor).
namespace quorvel::infrastructure::openai {

// "{base}/realtime?intent=transcription" with the base's scheme turned into ws/wss.
std::string realtime_transcription_url(const OpenAIEndpoint& endpoint);

class RealtimeSocketLoop {
public:
    // Starts the loop's thread, named `thread_name`.
    explicit RealtimeSocketLoop(std::string thread_name = "openai-realtime");
    // Cuts the sockets still open, calls off the timers, lets their handlers run out and joins the
    // thread. Must not run on the loop's own thread.
    ~RealtimeSocketLoop();
    RealtimeSocketLoop(const RealtimeSocketLoop&) = delete;
    RealtimeSocketLoop& operator=(const RealtimeSocketLoop&) = delete;

    // Thread-safe. fn runs on the loop's thread.
    void post(std::function<void()> fn);
    // Thread-safe. fn runs on the loop's thread after the delay unless the returned function (also
    // thread-safe) was called first.
    std::function<void()> post_after(std::chrono::milliseconds delay, std::function<void()> fn);
    boost::asio::io_context& context();
    // On the loop's thread: a connection the destructor cuts if it is still open then.
    void track(const std::shared_ptr<WebSocketConnection>& connection);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

class RealtimeSocket : public std::enable_shared_from_this<RealtimeSocket> {
public:
    using OpenHandler = std::function<void(std::exception_ptr error)>;

    // Opens `url` on the loop with the bearer key; `on_open` runs once (null error: open, reading
    // started). Messages and the end then arrive through the handlers, strictly in order.
    static std::shared_ptr<RealtimeSocket> open(std::shared_ptr<RealtimeSocketLoop> loop, const std::string& url,
                                                const std::string& api_key, const WebSocketLimits& limits,
                                                WebSocketConnection::MessageHandler on_message,
                                                WebSocketConnection::EndHandler on_end, OpenHandler on_open);

    // Thread-safe. Text messages leave one at a time in the order of the calls; `done` (optional)
    // runs on the loop when the message was written or could not be.
    void send_text(std::string text, WebSocketConnection::SentHandler done = {});
    // Thread-safe. The closing handshake (bounded by the limits), then `done` on the loop. The
    // handlers run no more once close was called.
    void close(std::function<void()> done = {});

    struct State;
    RealtimeSocket(std::shared_ptr<State> state, std::shared_ptr<RealtimeSocketLoop> loop)
        : state_(std::move(state)), loop_(std::move(loop)) {}

private:
    std::shared_ptr<State> state_;
    std::shared_ptr<RealtimeSocketLoop> loop_;
};

}  // namespace quorvel::infrastructure::openai
