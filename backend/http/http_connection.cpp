/*
 * Carries one accepted socket through a cycle of asynchronous steps: read_request waits for a
 * header, on_header picks the route and its body limit, read_body collects the body, on_body
 * dispatches it, and write_response sends the answer and leads back to read_request. Each step is
 * started by the completion of the one before, on the connection's own executor, so the members
 * need no lock. Slow routes run on a worker thread and post their response back to that executor.
 * Early refusals leave the cycle through answer_and_close, and an accepted upgrade leaves it by
 * moving the stream into a WebSocket connection.
 */
#include "backend/http/http_connection.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <algorithm>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/http/http_headers.hpp"
#include "backend/http/url_codec.hpp"
#include "backend/http/websocket_connection.hpp"

namespace quorvel::backend {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// The Date field, formatted once a second per thread.
const std::string& http_date() {
    // Being per thread, the cache needs no lock. It starts at second 0, so the first call on a
    // thread differs from the current time and formats the text.
    thread_local std::time_t cached_second = 0;
    thread_local std::string cached;
    const std::time_t now = std::time(nullptr);
    if (now != cached_second) {
        std::tm tm{};
        gmtime_r(&now, &tm);
        char buf[64];
        std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        cached = buf;
        cached_second = now;
    }
    // The reference points at this thread's cache, which a later call may rewrite, so a caller has
    // to copy the text before it calls again.
    return cached;
}

// Builds the {"detail": ...} body that HttpError answers also have, for refusals decided here
// without going through the application's dispatch.
HttpResponse detail_answer(int status, std::string_view detail) {
    return HttpResponse::json(Json{{"detail", detail}}, status);
}

// Pending handlers capture a shared pointer to the connection, which is what keeps it alive; when
// the last one finishes without starting another step, the destructor runs and gives back what the
// server counted.
class HttpConnection final : public ServerSession, public std::enable_shared_from_this<HttpConnection> {
public:
    HttpConnection(ServerContext& server, tcp::socket&& socket)
        : server_(server), stream_(std::move(socket)), half_open_timer_(stream_.get_executor()) {
        // remote_endpoint fails if the client has already gone. The host then stays empty and the
        // port 0, and the first read is left to discover the loss.
        beast::error_code ec;
        const auto remote = stream_.socket().remote_endpoint(ec);
        if (!ec) {
            // This text is also the key of the per-address count of unfinished connections. The
            // listener asks for the limit with the same address().to_string() form, so both must
            // change together.
            client_host_ = remote.address().to_string();
            client_port_ = remote.port();
        }
        stream_.socket().set_option(tcp::no_delay(true), ec);
    }

    ~HttpConnection() override {
        // Covers a connection that ends while still counted. first_request_complete clears the
        // flag when it gives the count back, so one connection is not subtracted twice.
        if (counted_half_open_) server_.remove_half_open(client_host_);
        if (id_) server_.untrack(id_);
    }

    void start() {
        // shared_from_this needs an owning shared pointer, so this cannot move into the
        // constructor. Tracking comes before the first read, so the server knows the connection by
        // the time work begins on it.
        id_ = server_.track(shared_from_this());
        net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
            self->watch_half_open();
            self->read_request();
        });
    }

    void shut_down() override {
        net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
            // The flag alone is enough for a busy connection: its response goes out without
            // keep-alive, or read_request sees the flag and closes. An idle one has a header read
            // pending that might last until its timeout, so that read is cancelled and on_header
            // closes the connection.
            self->stopping_ = true;
            if (self->idle_) {
                beast::error_code ignored;
                self->stream_.socket().cancel(ignored);
            }
        });
    }

    void cut() override {
        // Closing makes pending operations complete with an error, and their handlers then end the
        // connection. It goes through the executor because the caller may be on another thread.
        net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
            beast::error_code ignored;
            self->stream_.socket().close(ignored);
        });
    }

private:
    const HttpServerOptions& options() const { return server_.options(); }

    // A connection still without a complete request after the grace counts against its address's
    // share of unfinished connections until it delivers one or goes.
    void watch_half_open() {
        half_open_timer_.expires_after(options().half_open_grace);
        // A weak pointer keeps this timer from holding a finished connection in memory until the
        // grace runs out.
        half_open_timer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
            const auto self = weak.lock();
            // The flag is checked besides the error because the timer may already have expired,
            // with its handler queued, when cancel() is called; counting then would charge a
            // connection that has delivered its request.
            if (ec || !self || !self->awaiting_first_request_) return;
            self->counted_half_open_ = true;
            self->server_.add_half_open(self->client_host_);
        });
    }

    void first_request_complete() {
        // Runs for every request on a kept-alive connection, but acts on the first alone.
        if (!awaiting_first_request_) return;
        awaiting_first_request_ = false;
        half_open_timer_.cancel();
        if (counted_half_open_) {
            counted_half_open_ = false;
            server_.remove_half_open(client_host_);
        }
    }

    void read_request() {
        if (stopping_ || server_.stopping()) return close_connection();
        // A Beast parser handles a single message, so each request gets a new one. buffer_ is
        // kept, since it may already hold the start of the next request.
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(options().max_header_bytes));
        // The limit is the route's, known once the header is in; until then nothing is refused.
        parser_->body_limit(boost::none);
        // Marks the wait in which shut_down may cancel the read. on_header clears it first, so a
        // request whose header has arrived is allowed to finish.
        idle_ = true;
        // A new connection's first header gets the shorter of the two waits.
        stream_.expires_after(awaiting_first_request_
                                  ? std::min(options().first_header_timeout, options().header_timeout)
                                  : options().header_timeout);
        http::async_read_header(
            stream_, buffer_, *parser_,
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_header(ec); });
    }

    void on_header(beast::error_code ec) {
        idle_ = false;
        match_ = {};
        if (ec == http::error::header_limit) {
            // No version has been taken from this request, so the answer uses 11, which stands for
            // HTTP/1.1.
            return answer_and_close(detail_answer(431, "Request header fields are too large."), 11);
        }
        if (ec) {
            // Errors of the parser's own category mean malformed input and earn a 400.
            // end_of_stream and partial_message share that category but mean that the client
            // stopped sending, so they close silently, as timeouts and socket errors do.
            if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
                ec != http::error::end_of_stream && ec != http::error::partial_message) {
                return answer_and_close(detail_answer(400, "Bad Request"), 11);
            }
            return close_connection();
        }
        auto& header = parser_->get();
        version_ = header.version();
        const auto method = parse_http_method(header.method_string());
        if (!method) return answer_and_close(detail_answer(501, "Not Implemented"), version_);
        request_ = HttpRequest::for_target(*method, header.target());
        request_.client_host = client_host_;
        request_.client_port = client_port_;
        for (const auto& field : header) request_.headers.add(field.name_string(), field.value());

        // When no WebSocket route matches, the request goes on as ordinary HTTP and the router
        // decides its answer.
        if (websocket::is_upgrade(header)) {
            const auto socket_match = server_.app().router().match_websocket(raw_path_of(request_.target));
            if (socket_match.route) return upgrade(*socket_match.route, socket_match.params);
        }

        match_ = server_.app().resolve(request_);
        // A route's own limit replaces the server's, in either direction: with a server limit of
        // 1000 and a route limit of 5000, a body of 3000 bytes is accepted.
        std::size_t limit = options().max_body_bytes;
        if (match_.outcome == RouteMatch::Outcome::found && match_.route->options.max_body_bytes) {
            limit = *match_.route->options.max_body_bytes;
        }
        // A declared length over the limit is refused before any interim answer, so a client
        // waiting for 100 Continue does not send the body at all.
        if (const auto length = parser_->content_length(); length && *length > limit) {
            return answer_and_close(too_large(limit), version_);
        }
        // Still needed after the length check, because a chunked body declares no length; the
        // parser then reports body_limit while reading.
        parser_->body_limit(limit);
        // is_done() is already true for a request without a body, and then there is nothing to
        // invite. Otherwise the client may hold its body back until it sees the 100, so the body
        // read starts after that write.
        if (!parser_->is_done() && equals_ignoring_case(request_.header("Expect").value_or(""), "100-continue")) {
            // async_write keeps a reference to the message, so the handler shares ownership of it
            // until the write completes.
            auto interim = std::make_shared<http::response<http::empty_body>>(http::status::continue_, version_);
            stream_.expires_after(options().write_timeout);
            http::async_write(stream_, *interim,
                              [self = shared_from_this(), interim](beast::error_code ec, std::size_t) {
                                  if (ec) return self->close_connection();
                                  self->read_body();
                              });
            return;
        }
        read_body();
    }

    HttpResponse too_large(std::size_t limit) const {
        return detail_answer(413, "Request body exceeds the limit of " + std::to_string(limit) + " bytes.");
    }

    void read_body() {
        stream_.expires_after(options().body_timeout);
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_body(ec); });
    }

    void on_body(beast::error_code ec) {
        if (ec == http::error::body_limit) {
            return answer_and_close(too_large(parser_->get().body().size()), version_);
        }
        if (ec) return close_connection();
        // The connection stops counting as unfinished here, once the body is in; a complete header
        // alone does not suffice.
        first_request_complete();
        // Must be read before the parser is reset below, as must the body that is moved out.
        keep_alive_ = parser_->get().keep_alive();
        request_.body = std::move(parser_->get().body());
        parser_.reset();

        const bool found = match_.outcome == RouteMatch::Outcome::found;
        const RouteOptions* route = found ? &match_.route->options : nullptr;
        // A request that matched no route has no options, so its error answer is produced directly
        // on this thread. Naming a pool, or asking for password work, implies blocking even if the
        // blocking flag is unset.
        const bool blocking = route && (route->blocking || route->password_work || route->pool);
        if (!blocking) {
            HttpResponse response = server_.app().dispatch(match_, request_);
            return write_response(std::move(response));
        }
        auto self = shared_from_this();
        // The connection starts no read or write while the task runs, so the worker has match_ and
        // request_ to itself. The stream belongs to the connection's executor, so the response is
        // posted back there rather than written from the worker.
        auto task = [self] {
            auto response = std::make_shared<HttpResponse>(self->server_.app().dispatch(self->match_, self->request_));
            net::post(self->stream_.get_executor(), [self, response] { self->write_response(std::move(*response)); });
        };
        const auto admission = route->pool ? server_.submit_to(*route->pool, std::move(task))
                                           : server_.submit(std::move(task), route->password_work);
        // The request was read in full, so the stream is still in step and the connection can stay
        // open for the retry.
        if (admission == WorkerPool::Admission::full) {
            HttpResponse busy = detail_answer(503, "Server is busy; try again shortly.");
            busy.headers.set("Retry-After", "1");
            write_response(std::move(busy));
        } else if (admission == WorkerPool::Admission::stopping) {
            keep_alive_ = false;
            write_response(detail_answer(503, "Server is shutting down."));
        }
    }

    void write_response(HttpResponse response) {
        auto out = std::make_shared<http::response<http::string_body>>();
        out->version(version_);
        out->result(static_cast<unsigned>(response.status));
        for (const auto& [name, value] : response.headers.fields()) out->insert(name, value);
        out->set(http::field::date, http_date());
        // These statuses carry no body by definition, so neither a length nor a body is sent.
        const bool bodiless = response.status == 204 || response.status == 304 || response.status < 200;
        if (!bodiless) out->content_length(response.body.size());
        // A HEAD answer keeps the length that the body would have had: for a 120-byte body it says
        // Content-Length: 120 and sends no body bytes.
        if (request_.method != HttpMethod::head && !bodiless) out->body() = std::move(response.body);
        // Besides the client's wish, a shutdown begun while the handler ran turns keep-alive off,
        // which makes send close the connection after the write.
        out->keep_alive(keep_alive_ && !stopping_ && !server_.stopping());
        if (options().access_log) {
            server_logger().info(client_host_ + ":" + std::to_string(client_port_) + " \"" +
                                 std::string(to_string(request_.method)) + " " + logged_path() + "\" " +
                                 std::to_string(response.status));
        }
        send(std::move(out));
    }

    // For a route marked secret_path the log shows the route's registered path instead of the
    // requested one, so the values in its parameters stay out of the log.
    std::string logged_path() const {
        const bool secret = match_.outcome == RouteMatch::Outcome::found && match_.route->options.secret_path;
        return secret ? match_.route->path : percent_encode_path(request_.path);
    }

    void send(std::shared_ptr<http::response<http::string_body>> out) {
        stream_.expires_after(options().write_timeout);
        http::async_write(stream_, *out, [self = shared_from_this(), out](beast::error_code ec, std::size_t) {
            // The decision was fixed in the message itself, so the connection does what its
            // Connection semantics told the client.
            if (ec || !out->keep_alive()) return self->close_connection();
            self->read_request();
        });
    }

    // An answer after which the connection ends: the request was refused before its body was read,
    // or the stream cannot be trusted any more.
    void answer_and_close(HttpResponse response, unsigned version) {
        auto out = std::make_shared<http::response<http::string_body>>();
        out->version(version == 10 ? 10 : 11);
        out->result(static_cast<unsigned>(response.status));
        for (const auto& [name, value] : response.headers.fields()) out->insert(name, value);
        out->set(http::field::date, http_date());
        out->body() = std::move(response.body);
        out->prepare_payload();
        out->keep_alive(false);
        stream_.expires_after(options().write_timeout);
        http::async_write(stream_, *out,
                          [self = shared_from_this(), out](beast::error_code, std::size_t) { self->linger(); });
    }

    // Half-closes and drains what the client still sends for a while, so that the unread rest of a
    // refused body does not turn into a reset that destroys the answer before the client reads it.
    void linger() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        // Set once for the whole drain and not renewed by drain_next, so a client that keeps
        // sending slowly still loses the connection after two seconds.
        stream_.expires_after(std::chrono::seconds(2));
        drain_.resize(64 * 1024);
        drain_next();
    }

    void drain_next() {
        stream_.async_read_some(net::buffer(drain_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
            self->drained_ += n;
            // Bounds the drain by volume as well: 256 full reads of 64 KiB reach exactly 16 MiB
            // and go on, the 257th closes.
            if (ec || self->drained_ > 16 * 1024 * 1024) {
                beast::error_code ignored;
                self->stream_.socket().close(ignored);
                return;
            }
            self->drain_next();
        });
    }

    void close_connection() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.socket().close(ignored);
    }

    void upgrade(const WebSocketRoute& route, const PathParams& params) {
        // An upgrade does not pass through on_body, so the unfinished count is settled here.
        first_request_complete();
        // Set before the factory runs, so that it can read the path parameters from the request.
        request_.path_params = params;
        std::shared_ptr<WebSocketHandler> handler;
        try {
            handler = route.factory(request_);
            if (!handler) throw std::logic_error("the WebSocket route gave no handler");
        } catch (...) {
            // A failing factory, or one that gives no handler, is answered like an error from an
            // ordinary route. The handshake has not been sent yet, so a plain HTTP response is
            // still possible.
            return answer_and_close(server_.app().answer_error(std::current_exception(), request_), version_);
        }
        // An upgrade request that announces a body is refused, since its bytes would stand where
        // WebSocket frames are expected.
        if (!parser_->is_done()) return answer_and_close(detail_answer(400, "Bad Request"), version_);
        // stream_ and request_ are moved from here on; this object starts no further operation and
        // goes away with its last handler.
        start_websocket_connection(server_, std::move(stream_), std::move(request_), std::move(handler), route.options,
                                   parser_->release());
    }

    ServerContext& server_;
    beast::tcp_stream stream_;
    net::steady_timer half_open_timer_;
    bool awaiting_first_request_ = true;
    bool counted_half_open_ = false;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    HttpRequest request_;
    RouteMatch match_;
    unsigned version_ = 11;
    bool keep_alive_ = true;
    bool idle_ = false;
    bool stopping_ = false;
    std::string client_host_;
    std::uint16_t client_port_ = 0;
    // 0 means not tracked; the destructor then skips untrack.
    std::uint64_t id_ = 0;
    std::vector<char> drain_;
    std::size_t drained_ = 0;
};

}  // namespace

// The temporary shared pointer is gone when this returns; the handler that start() dispatches
// holds the connection from then on.
void start_http_connection(ServerContext& server, tcp::socket&& socket) {
    std::make_shared<HttpConnection>(server, std::move(socket))->start();
}

}  // namespace quorvel::backend
