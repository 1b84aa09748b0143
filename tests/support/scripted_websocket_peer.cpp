/*
 * Accepts loopback connections on one thread and gives each a handler thread, which performs the
 * WebSocket handshake and then runs the test's script with blocking reads and writes. The
 * io_context is never run; it only serves to construct the sockets. Shutdown goes in a fixed
 * order: a byte in a pipe ends the accept loop, its thread is joined, the sockets are shut down to
 * free blocked scripts, and then the handlers are joined.
 */
#include "tests/support/scripted_websocket_peer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cctype>
#include <cerrno>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "tests/support/loopback_tcp.hpp"

namespace quorvel::testing {

namespace {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

std::string lower(std::string s) {
    // The cast matters: std::tolower is undefined for negative char values other than EOF.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

class Connection final : public ScriptedWebSocketConnection {
public:
    Connection(boost::asio::io_context& context, int fd) : stream_(context), fd_(fd) {
        // The stream takes ownership of the descriptor and closes it; the protocol has to match
        // the listener's IPv4 socket.
        stream_.next_layer().assign(tcp::v4(), fd);
    }

    // Reads the upgrade request and accepts it; false when the client went away.
    bool accept() {
        beast::flat_buffer buffer;
        beast::http::request<beast::http::string_body> request;
        beast::error_code error;
        // The request is read here and not by the WebSocket stream, so that its target and headers
        // can be kept for the script.
        beast::http::read(stream_.next_layer(), buffer, request, error);
        if (error) return false;
        target_ = std::string(request.target());
        for (const auto& field : request) headers_.emplace_back(lower(std::string(field.name_string())), std::string(field.value()));
        // Zero lifts Beast's default limit on message size, so a large client message does not end
        // the connection.
        stream_.read_message_max(0);
        stream_.accept(request, error);
        return !error;
    }

    const std::string& target() const override { return target_; }
    // Names were stored in lower case, so "Authorization" finds "authorization". When a header is
    // repeated, the first one is returned.
    std::optional<std::string> header(const std::string& name) const override {
        const std::string wanted = lower(name);
        for (const auto& [key, value] : headers_) {
            if (key == wanted) return value;
        }
        return std::nullopt;
    }
    bool send_text(const std::string& text) override {
        std::lock_guard lock(write_mutex_);
        beast::error_code error;
        // Mode and write belong under one lock: otherwise a send_binary on another thread could
        // change the frame type in between.
        stream_.text(true);
        stream_.write(boost::asio::buffer(text), error);
        return !error;
    }
    bool send_binary(const std::string& bytes) override {
        std::lock_guard lock(write_mutex_);
        beast::error_code error;
        stream_.binary(true);
        stream_.write(boost::asio::buffer(bytes), error);
        return !error;
    }
    // Blocks until a whole message has arrived. A normal close and a broken connection both appear
    // as a read error and give nothing.
    std::optional<WebSocketPeerMessage> receive() override {
        beast::flat_buffer buffer;
        beast::error_code error;
        stream_.read(buffer, error);
        if (error) return std::nullopt;
        return WebSocketPeerMessage{stream_.got_binary(), beast::buffers_to_string(buffer.data())};
    }
    void close(int code, const std::string& reason) override {
        std::lock_guard lock(write_mutex_);
        beast::error_code error;
        stream_.close(websocket::close_reason(static_cast<websocket::close_code>(code), reason), error);
    }
    // Shuts down both directions without a close frame, while the descriptor itself stays with the
    // stream.
    void cut() override { ::shutdown(fd_, SHUT_RDWR); }

    // From the peer's own thread at the end: wakes a script blocked in a read.
    void interrupt() { ::shutdown(fd_, SHUT_RDWR); }

private:
    websocket::stream<tcp::socket> stream_;
    int fd_;
    std::string target_;
    std::vector<std::pair<std::string, std::string>> headers_;
    std::mutex write_mutex_;
};

}  // namespace

struct ScriptedWebSocketPeer::Impl {
    Script script;
    LoopbackTcpListener listener;
    int wake[2] = {-1, -1};
    // Declared before open, so it is destroyed after the sockets that refer to it.
    boost::asio::io_context context;
    mutable std::mutex mutex;
    // Connections stay here until the peer is destroyed, so a script that returns does not by
    // itself close its socket.
    std::vector<std::shared_ptr<Connection>> open;
    std::vector<std::thread> handlers;
    std::size_t accepted = 0;
    std::thread thread;

    void serve() {
        while (true) {
            // Waits without a timeout on both the listener and the pipe, so shutdown needs no
            // polling interval.
            pollfd fds[2] = {{listener.native_handle(), POLLIN, 0}, {wake[0], POLLIN, 0}};
            const int ready = ::poll(fds, 2, -1);
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0 || (fds[1].revents & POLLIN)) break;
            const int fd = listener.accept_for(std::chrono::milliseconds(0));
            if (fd < 0) continue;
            auto connection = std::make_shared<Connection>(context, fd);
            std::lock_guard lock(mutex);
            // Counted before the handshake, so connections() includes clients whose upgrade fails.
            // The lock covers the whole registration.
            ++accepted;
            open.push_back(connection);
            handlers.emplace_back([this, connection] {
                // All handler threads call the same script object, possibly at once, so state it
                // captures needs its own locking. An exception that escapes it ends the process.
                if (connection->accept()) script(*connection);
            });
        }
    }
};

ScriptedWebSocketPeer::ScriptedWebSocketPeer(Script script, int receive_buffer_bytes) : impl_(std::make_unique<Impl>()) {
    impl_->script = std::move(script);
    // Set on the listener before the accept thread starts, because accepted sockets inherit the
    // size from it.
    if (receive_buffer_bytes > 0) {
        ::setsockopt(impl_->listener.native_handle(), SOL_SOCKET, SO_RCVBUF, &receive_buffer_bytes,
                     sizeof receive_buffer_bytes);
    }
    // Comes before the thread starts, since serve polls the pipe and a throw past a running thread
    // would terminate the program.
    if (::pipe2(impl_->wake, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    impl_->thread = std::thread([impl = impl_.get()] { impl->serve(); });
}

ScriptedWebSocketPeer::~ScriptedWebSocketPeer() {
    const char byte = 'x';
    [[maybe_unused]] auto written = ::write(impl_->wake[1], &byte, 1);
    // Once this thread has ended, no further connection or handler can be added to the lists.
    impl_->thread.join();
    std::vector<std::thread> handlers;
    {
        std::lock_guard lock(impl_->mutex);
        for (auto& connection : impl_->open) connection->interrupt();
        // Moved out so that the joins happen without the mutex: a script still running may call
        // connections(), which needs it.
        handlers = std::move(impl_->handlers);
    }
    for (auto& handler : handlers) handler.join();
    ::close(impl_->wake[0]);
    ::close(impl_->wake[1]);
}

int ScriptedWebSocketPeer::port() const { return impl_->listener.port(); }

std::string ScriptedWebSocketPeer::base_url() const { return "http://127.0.0.1:" + std::to_string(port()); }

std::size_t ScriptedWebSocketPeer::connections() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->accepted;
}

}  // namespace quorvel::testing
