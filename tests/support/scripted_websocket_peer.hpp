#pragma once

// A scripted WebSocket server on 127.0.0.1 for the live audio client: each accepted connection runs
// the test's script on a thread of its own, which sees the handshake (target and headers), sends
// text and binary frames, reads the client's frames, closes, or simply stops reading so that the
// client's writes back up. Transport types stay in the .cpp, the one unit that compiles Beast.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::testing {

struct WebSocketPeerMessage {
    bool binary = false;
    std::string data;
};

class ScriptedWebSocketConnection {
public:
    virtual ~ScriptedWebSocketConnection() = default;
    virtual const std::string& target() const = 0;
    // A handshake header, case-insensitively; nothing when absent.
    virtual std::optional<std::string> header(const std::string& name) const = 0;
    // False when the connection has ended.
    virtual bool send_text(const std::string& text) = 0;
    virtual bool send_binary(const std::string& bytes) = 0;
    // The client's next message; nothing once the client closed or the connection ended.
    virtual std::optional<WebSocketPeerMessage> receive() = 0;
    // Starts the closing handshake from the server's side.
    virtual void close(int code, const std::string& reason) = 0;
    // Drops the connection without a closing handshake.
    virtual void cut() = 0;
};

class ScriptedWebSocketPeer {
public:
    using Script = std::function<void(ScriptedWebSocketConnection&)>;

    // `receive_buffer_bytes` above 0 shrinks the kernel's receive buffer of accepted connections, so
    // that a script that stops reading stalls the client's writes soon.
    explicit ScriptedWebSocketPeer(Script script, int receive_buffer_bytes = 0);
    ~ScriptedWebSocketPeer();
    ScriptedWebSocketPeer(const ScriptedWebSocketPeer&) = delete;
    ScriptedWebSocketPeer& operator=(const ScriptedWebSocketPeer&) = delete;

    int port() const;
    std::string base_url() const;  // http://127.0.0.1:port
    std::size_t connections() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel::testing
