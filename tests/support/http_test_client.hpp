#pragma once

// A small HTTP/1.1 and WebSocket client for tests that drive a real server on 127.0.0.1. Transport
// types stay in http_test_client.cpp, the one test unit that compiles Beast.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"

namespace quorvel::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpTestResponse {
    int status = 0;
    HeaderList headers;
    std::string body;
    bool connection_closed = false;  // the server ended the connection after this answer

    std::optional<std::string> header(std::string_view name) const;
    Json json() const;  // the body parsed; a test fails loudly on malformed JSON
};

class HttpTestClient {
public:
    explicit HttpTestClient(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    ~HttpTestClient();
    HttpTestClient(const HttpTestClient&) = delete;
    HttpTestClient& operator=(const HttpTestClient&) = delete;

    // One request on the client's connection, which is kept alive between requests and opened anew
    // when the server has closed it. The target goes out exactly as given.
    HttpTestResponse request(std::string_view method, std::string_view target, std::string body = "",
                             const HeaderList& headers = {});
    HttpTestResponse get(std::string_view target, const HeaderList& headers = {});
    HttpTestResponse post_json(std::string_view target, std::string body, const HeaderList& headers = {});

    // Writes the bytes as they are on a fresh connection and reads one answer.
    HttpTestResponse raw(std::string_view bytes);

    // How many TCP connections this client has opened so far.
    int connections_opened() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Thrown when the server answers an upgrade request with plain HTTP.
struct WebSocketRefused : std::exception {
    int status = 0;
    std::string body;
    const char* what() const noexcept override { return "WebSocket upgrade refused"; }
};

class WebSocketTestClient {
public:
    struct Message {
        bool binary = false;
        std::string data;
    };
    struct Closed {
        std::uint16_t code = 0;
        std::string reason;
    };

    // Opens the connection and does the handshake (WebSocketRefused when the server answers otherwise).
    WebSocketTestClient(std::uint16_t port, std::string_view target, const HeaderList& headers = {},
                        std::chrono::milliseconds timeout = std::chrono::seconds(10));
    ~WebSocketTestClient();
    WebSocketTestClient(const WebSocketTestClient&) = delete;
    WebSocketTestClient& operator=(const WebSocketTestClient&) = delete;

    void send_text(std::string_view text);
    void send_binary(std::string_view bytes);

    // The next message; nothing when the server closed the connection (see closed()) or nothing came
    // within the timeout (closed() is then empty too).
    std::optional<Message> read();
    std::optional<Json> read_json();  // the next message, a text frame parsed as JSON

    // Sends a close frame and waits for the server's answer.
    void close(std::uint16_t code, std::string_view reason = "");

    // The close frame the server sent, once read() has seen it.
    const std::optional<Closed>& closed() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace quorvel::testing
