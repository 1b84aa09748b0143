#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "infrastructure/openai/openai_http_client.hpp"

namespace boost::asio {
class io_context;
}

// A WebSocket client connection for the OpenAI realtime operations (ws:// on loopback, else wss://
// with the system's trust store and a check of the certificate's host name). Everything runs on the
// owner's event loop: every operation must be called on the loop's thread, and every callback runs
// there. Beast and the TLS layer stay inside websocket_connection.cpp.
namespace quorvel::infrastructure::openai {

struct WebSocketLimits {
    // Resolving, connecting, the TLS handshake and the WebSocket handshake together.
    std::chrono::milliseconds open_timeout{10'000};
    // A ping after this long without traffic; the connection fails when as long again passes
    // without an answer.
    std::chrono::milliseconds keepalive_interval{20'000};
    // The closing handshake.
    std::chrono::milliseconds close_timeout{5'000};
    // A larger incoming message ends the connection.
    std::size_t max_message_bytes = 16 * 1024 * 1024;
};

struct WebSocketMessage {
    bool binary = false;
    std::string data;
};

class WebSocketConnection {
public:
    using OpenHandler = std::function<void(std::exception_ptr error, std::shared_ptr<WebSocketConnection> connection)>;
    using MessageHandler = std::function<void(WebSocketMessage message)>;
    // nullptr for a clean close (by the peer or by close()/abort()), else the failure.
    using EndHandler = std::function<void(std::exception_ptr error)>;
    using SentHandler = std::function<void(std::exception_ptr error)>;

    virtual ~WebSocketConnection() = default;

    // Opens `url` (ws:// or wss://) with the extra request headers. `done` runs once on the loop:
    // with the connection, or with an error (OpenAITimeoutError past open_timeout, OpenAIStatusError
    // for a refused handshake, OpenAIConnectionError otherwise). `api_key` only serves to redact
    // texts from the service.
    static void open(boost::asio::io_context& loop, const std::string& url, const OpenAIHeaders& headers,
                     const WebSocketLimits& limits, const std::string& api_key, OpenHandler done);

    // Reads until the connection ends. An exception thrown by `on_message` ends reading too and is
    // handed to `on_end`.
    virtual void start_reading(MessageHandler on_message, EndHandler on_end) = 0;

    // Queues one text message; messages go out one at a time in order. `done` (optional) runs when
    // it has been written or has failed.
    virtual void send_text(std::string text, SentHandler done = {}) = 0;

    // An empty string that keeps the capacity of a message already written (a new one when none is
    // spare): a sender that builds each message in it and hands it to send_text streams without
    // allocating a buffer per message.
    virtual std::string take_send_buffer() { return {}; }

    // The closing handshake (bounded by close_timeout), then the socket is closed; `done` runs once
    // either way. Never fails.
    virtual void close(std::function<void()> done = {}) = 0;

    // Closes the socket at once, without a handshake.
    virtual void abort() = 0;

    virtual bool is_open() const = 0;
};

}  // namespace quorvel::infrastructure::openai
