/*
 * Opens the listening socket and runs the accept loop, which admits, refuses or retries. listen()
 * comes first, then start() posts the first accept; on_accept starts the next one itself, so a
 * single accept is pending at a time. Handlers capture a plain this, so the listener must outlive
 * the handlers queued on the loop. Refused sockets pass to a small self-owning object that
 * outlasts the refusal.
 */
#include "backend/http/http_listener.hpp"

#include <boost/asio/post.hpp>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "backend/http/http_connection.hpp"
#include "common/errors.hpp"

namespace quorvel::backend {

namespace net = boost::asio;
using tcp = net::ip::tcp;

HttpListener::HttpListener(net::io_context& ioc, ServerContext& context)
    : ioc_(ioc), context_(context), strand_(net::make_strand(ioc)), acceptor_(strand_), retry_timer_(strand_) {}

std::uint16_t HttpListener::listen() {
    const HttpServerOptions& options = context_.options();
    boost::system::error_code ec;
    tcp::resolver resolver(ioc_);
    const auto endpoints = resolver.resolve(options.host, std::to_string(options.port),
                                            tcp::resolver::numeric_service | tcp::resolver::passive, ec);
    if (ec || endpoints.empty()) {
        throw Error("Cannot resolve the listening address " + options.host + ": " + ec.message() + ".");
    }
    // When a name resolves to several addresses, the first alone is bound.
    const tcp::endpoint endpoint = endpoints.begin()->endpoint();
    acceptor_.open(endpoint.protocol(), ec);
    // Each step runs only if the ones before succeeded, so ec still holds the first failure when
    // it is reported.
    if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        throw Error("Cannot listen on " + options.host + ":" + std::to_string(options.port) + ": " + ec.message() +
                    ".");
    }
    // Asks the socket rather than the options: with a configured port of 0 the system picks a free
    // one.
    return acceptor_.local_endpoint().port();
}

void HttpListener::close_now() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
}

void HttpListener::start() {
    net::post(strand_, [this] { accept(); });
}

void HttpListener::stop() {
    net::post(strand_, [this] {
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        // Without this a retry pending after a failed accept would run on past the stop.
        retry_timer_.cancel();
    });
}

namespace {

// Holds a refused connection for a moment after its answer, reading and dropping what the client
// sent, so that closing with its request unread does not reset the connection before the client
// has read the answer.
class RefusedConnection : public std::enable_shared_from_this<RefusedConnection> {
public:
    explicit RefusedConnection(tcp::socket socket) : socket_(std::move(socket)), timer_(socket_.get_executor()) {}

    void start() {
        boost::system::error_code ignored;
        // Ends the sending side, so the client sees the end of the answer while its own data is
        // still being read.
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        timer_.expires_after(std::chrono::seconds(1));
        // Closing after one second makes the pending read fail, which ends drain(). If the client
        // leaves first, the failed read cancels this timer and the close happens at once.
        timer_.async_wait([self = shared_from_this()](boost::system::error_code) {
            boost::system::error_code ignored_close;
            self->socket_.close(ignored_close);
        });
        drain();
    }

private:
    void drain() {
        socket_.async_read_some(net::buffer(buffer_), [self = shared_from_this()](boost::system::error_code ec,
                                                                                 std::size_t) {
            if (ec) {
                self->timer_.cancel();
                return;
            }
            self->drain();
        });
    }

    tcp::socket socket_;
    net::steady_timer timer_;
    std::array<char, 4096> buffer_{};
};

}  // namespace

// The detail is put into the JSON text unescaped, so callers must pass text without quotes,
// backslashes or control characters.
void HttpListener::refuse(tcp::socket socket, std::string_view detail) {
    // A fresh socket's send buffer is empty, so this short answer goes out without waiting.
    const std::string body = "{\"detail\":\"" + std::string(detail) + "\"}";
    const std::string answer =
        "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\nContent-Type: application/json\r\n"
        "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    boost::system::error_code ignored;
    // The write runs on the listener's strand, so it must not block there and hold up further
    // accepts.
    socket.non_blocking(true, ignored);
    socket.write_some(net::buffer(answer.data(), answer.size()), ignored);
    std::make_shared<RefusedConnection>(std::move(socket))->start();
}

void HttpListener::accept() {
    // Each connection gets a strand of its own; this handler comes back on the listener's.
    acceptor_.async_accept(net::make_strand(ioc_), [this](boost::system::error_code ec, tcp::socket socket) {
        on_accept(ec, std::move(socket));
    });
}

void HttpListener::on_accept(boost::system::error_code ec, tcp::socket socket) {
    // Returning without another accept() is what ends the loop. The is_open check catches an
    // accept that had already completed when stop() closed the acceptor.
    if (ec == net::error::operation_aborted || !acceptor_.is_open() || context_.stopping()) return;
    if (ec) {
        // Out of descriptors and the like: try again shortly rather than spin.
        server_logger().warning("accept failed: " + ec.message());
        retry_timer_.expires_after(std::chrono::milliseconds(100));
        retry_timer_.async_wait([this](boost::system::error_code wait_ec) {
            if (!wait_ec && !context_.stopping()) accept();
        });
        return;
    }
    // If the client has already gone its address is unknown; the per-address limit is then
    // skipped, while the total limit still applies.
    boost::system::error_code address_ec;
    const auto remote = socket.remote_endpoint(address_ec);
    if (context_.at_connection_limit()) {
        refuse(std::move(socket), "Too many open connections.");
    } else if (!address_ec && context_.half_open_limit_reached(remote.address().to_string())) {
        refuse(std::move(socket), "Too many unfinished connections from this address.");
    } else {
        start_http_connection(context_, std::move(socket));
    }
    // Reached after refusals too, so a full server keeps answering new clients with 503.
    accept();
}

}  // namespace quorvel::backend
