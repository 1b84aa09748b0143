// The only translation unit of the server that includes Beast: everything above it sees HttpRequest,
// HttpResponse and WebSocketSession.
#include "backend/http/http_server.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "backend/http/http_error.hpp"
#include "backend/http/url_codec.hpp"
#include "common/errors.hpp"
#include "common/logger.hpp"
#include "common/thread_name.hpp"

namespace quorvel::backend {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

const Logger& logger() {
    static const Logger instance("[http]");
    return instance;
}

// The Date field, formatted once a second per thread.
const std::string& http_date() {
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
    return cached;
}

HttpResponse detail_answer(int status, std::string_view detail) {
    return HttpResponse::json(Json{{"detail", detail}}, status);
}

// A close reason must fit one control frame (123 bytes); cut at a UTF-8 character boundary.
std::string fit_close_reason(std::string reason) {
    if (reason.size() <= 123) return reason;
    std::size_t cut = 123;
    while (cut > 0 && (static_cast<unsigned char>(reason[cut]) & 0xC0) == 0x80) --cut;
    reason.resize(cut);
    return reason;
}

}  // namespace

// A connection the server keeps track of, so that stop() can wind it down.
class ServerSession {
public:
    virtual ~ServerSession() = default;
    // Ends the connection politely: after the answer in progress, or with a close frame.
    virtual void shut_down() = 0;
    // Ends it now.
    virtual void cut() = 0;
};

class HttpServer::Impl {
public:
    Impl(std::shared_ptr<HttpApp> app, HttpServerOptions options, std::shared_ptr<WorkerPool> workers)
        : app_(std::move(app)),
          options_(std::move(options)),
          owns_workers_(workers == nullptr),
          workers_(workers ? std::move(workers) : std::make_shared<WorkerPool>(options_.worker_threads)),
          ioc_(static_cast<int>(std::max<std::size_t>(1, options_.io_threads))),
          acceptor_(ioc_),
          retry_timer_(ioc_) {}

    ~Impl() { stop(); }

    void start();
    void stop();
    void wait() {
        std::unique_lock lock(state_mutex_);
        stopped_cv_.wait(lock, [this] { return stopped_; });
    }

    std::uint16_t port() const { return bound_port_; }
    WorkerPool& workers() { return *workers_; }
    HttpApp& app() { return *app_; }
    const HttpServerOptions& options() const { return options_; }
    net::io_context& ioc() { return ioc_; }

    std::uint64_t track(std::weak_ptr<ServerSession> session) {
        std::lock_guard lock(sessions_mutex_);
        const auto id = ++last_session_id_;
        sessions_.emplace(id, std::move(session));
        return id;
    }
    void untrack(std::uint64_t id) {
        {
            std::lock_guard lock(sessions_mutex_);
            sessions_.erase(id);
        }
        sessions_cv_.notify_all();
    }

    // Work handed to the pool on behalf of a connection; stop() waits for all of it to come back
    // before the event loop goes away.
    bool submit(std::function<void()> task) {
        in_flight_.fetch_add(1);
        const bool accepted = workers_->submit([this, task = std::move(task)] {
            try {
                task();
            } catch (...) {
                finish_task();
                throw;
            }
            finish_task();
        });
        if (!accepted) finish_task();
        return accepted;
    }

    bool stopping() const { return stopping_.load(); }

private:
    void finish_task() {
        if (in_flight_.fetch_sub(1) == 1) {
            std::lock_guard lock(sessions_mutex_);
            sessions_cv_.notify_all();
        }
    }
    void accept();
    void on_accept(beast::error_code ec, tcp::socket socket);
    std::vector<std::shared_ptr<ServerSession>> live_sessions();
    bool wait_for_sessions(std::chrono::steady_clock::time_point deadline);

    // Declared before the event loop, so that connections the loop still holds when it is destroyed
    // can reach them from their destructors.
    std::shared_ptr<HttpApp> app_;
    HttpServerOptions options_;
    bool owns_workers_;
    std::shared_ptr<WorkerPool> workers_;

    std::mutex sessions_mutex_;
    std::condition_variable sessions_cv_;
    std::unordered_map<std::uint64_t, std::weak_ptr<ServerSession>> sessions_;
    std::uint64_t last_session_id_ = 0;
    std::atomic<int> in_flight_{0};

    std::atomic<bool> stopping_{false};
    std::mutex state_mutex_;
    std::condition_variable stopped_cv_;
    bool started_ = false;
    bool stopped_ = false;
    std::mutex stop_mutex_;

    net::io_context ioc_;
    std::optional<net::executor_work_guard<net::io_context::executor_type>> work_;
    tcp::acceptor acceptor_;
    net::steady_timer retry_timer_;
    std::vector<std::thread> threads_;
    std::uint16_t bound_port_ = 0;
};

namespace {

// ---------------------------------------------------------------------------------------------
// WebSocket connections

class WebSocketConnection final : public WebSocketSession, public ServerSession {
public:
    WebSocketConnection(HttpServer::Impl& server, beast::tcp_stream&& stream, HttpRequest request,
                        std::shared_ptr<WebSocketHandler> handler, const WebSocketRouteOptions& options)
        : server_(server),
          ws_(std::move(stream)),
          request_(std::move(request)),
          handler_(std::move(handler)),
          max_message_bytes_(options.max_message_bytes) {}

    ~WebSocketConnection() override {
        // The event loop ended before the connection did (a stop that had to cut it): the handler
        // still gets its last callback, here, with every thread of the loop already joined.
        if (opened_ && !finished_) {
            finished_ = true;
            finished_flag_ = true;
            open_ = false;
            notify_close();
        }
        if (id_) server_.untrack(id_);
    }

    void start(http::request<http::string_body> upgrade) {
        id_ = server_.track(std::static_pointer_cast<WebSocketConnection>(shared_from_this()));
        beast::get_lowest_layer(ws_).expires_never();
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws_.read_message_max(max_message_bytes_);
        ws_.async_accept(upgrade, [self = self_ptr()](beast::error_code ec) { self->on_accept(ec); });
    }

    // WebSocketSession

    const HttpRequest& request() const override { return request_; }

    void send_text(std::string text) override { enqueue({Frame{false, std::move(text)}}); }
    void send_binary(std::string bytes) override { enqueue({Frame{true, std::move(bytes)}}); }
    void send_text_then_binary(std::string text, std::string bytes) override {
        enqueue({Frame{false, std::move(text)}, Frame{true, std::move(bytes)}});
    }

    void close(std::uint16_t code, std::string reason) override {
        if (finished_flag_.load()) return;
        net::dispatch(ws_.get_executor(), [self = self_ptr(), code, reason = std::move(reason)]() mutable {
            self->begin_close(code, std::move(reason));
        });
    }

    bool is_open() const override { return open_.load(); }

    void post(std::function<void()> fn) override {
        if (finished_flag_.load()) return;
        net::post(ws_.get_executor(), [weak = weak_self(), fn = std::move(fn)] {
            auto self = weak.lock();
            if (self && !self->finished_) fn();
        });
    }

    ScheduledCall post_after(std::chrono::milliseconds delay, std::function<void()> fn) override {
        if (finished_flag_.load()) return ScheduledCall();
        auto timer = std::make_shared<net::steady_timer>(ws_.get_executor(), delay);
        timer->async_wait([weak = weak_self(), timer, fn = std::move(fn)](beast::error_code ec) {
            auto self = weak.lock();
            if (!ec && self && !self->finished_) fn();
        });
        std::weak_ptr<net::steady_timer> weak_timer = timer;
        auto executor = ws_.get_executor();
        return ScheduledCall([weak_timer, executor] {
            net::dispatch(executor, [weak_timer] {
                if (auto t = weak_timer.lock()) t->cancel();
            });
        });
    }

    void run_blocking(std::function<void()> work, std::function<void(std::exception_ptr)> done) override {
        auto self = self_ptr();
        const bool accepted = server_.submit([self, work = std::move(work), done = std::move(done)]() mutable {
            std::exception_ptr error;
            try {
                work();
            } catch (...) {
                error = std::current_exception();
            }
            net::post(self->ws_.get_executor(), [self, done = std::move(done), error] { done(error); });
        });
        if (!accepted) logger().warning("blocking work dropped: the server is stopping");
    }

    ReadingHold hold_reading() override {
        ++holds_;
        static char marker;
        std::shared_ptr<void> token(static_cast<void*>(&marker), [weak = weak_self()](void*) {
            auto self = weak.lock();
            if (self && !self->finished_flag_.load()) {
                net::dispatch(self->ws_.get_executor(), [self] {
                    if (--self->holds_ == 0) self->read_next();
                });
            }
        });
        return ReadingHold(std::move(token));
    }

    // ServerSession

    void shut_down() override {
        net::dispatch(ws_.get_executor(), [self = self_ptr()] { self->begin_close(1001, "Server is shutting down."); });
    }

    void cut() override {
        net::dispatch(ws_.get_executor(), [self = self_ptr()] {
            beast::error_code ignored;
            beast::get_lowest_layer(self->ws_).socket().close(ignored);
            self->finish();
        });
    }

private:
    struct Frame {
        bool binary;
        std::string data;
    };

    std::shared_ptr<WebSocketConnection> self_ptr() {
        return std::static_pointer_cast<WebSocketConnection>(WebSocketSession::shared_from_this());
    }
    std::weak_ptr<WebSocketConnection> weak_self() { return self_ptr(); }

    void enqueue(std::vector<Frame> frames) {
        if (!open_.load() || finished_flag_.load()) return;
        net::dispatch(ws_.get_executor(), [self = self_ptr(), frames = std::move(frames)]() mutable {
            if (!self->open_ || self->close_requested_) return;
            for (auto& f : frames) self->queue_.push_back(std::move(f));
            if (!self->writing_) self->write_next();
        });
    }

    void on_accept(beast::error_code ec) {
        if (ec) {
            handler_.reset();
            return;
        }
        opened_ = true;
        open_ = true;
        // An open session lives until it finishes, even while nothing is being read or written
        // (reading held, waiting for a timer).
        alive_ = self_ptr();
        guarded("on_open", [&] { handler_->on_open(*this); });
        // Accepted while the server began to stop: this one was not among those it closed.
        if (server_.stopping()) begin_close(1001, "Server is shutting down.");
        read_next();
    }

    void read_next() {
        // Once a close is under way the close itself reads the peer's answer.
        if (finished_ || read_in_flight_ || holds_ > 0 || peer_closed_ || close_requested_) return;
        read_in_flight_ = true;
        ws_.async_read(buffer_, [self = self_ptr()](beast::error_code ec, std::size_t) { self->on_read(ec); });
    }

    void on_read(beast::error_code ec) {
        read_in_flight_ = false;
        if (ec) {
            peer_closed_ = true;
            if (close_requested_) {
                close_info_ = {static_cast<std::uint16_t>(close_reason_.code), std::string(close_reason_.reason.c_str())};
            } else if (ec == websocket::error::closed) {
                close_info_ = {static_cast<std::uint16_t>(ws_.reason().code), std::string(ws_.reason().reason.c_str())};
            } else if (ec == websocket::error::message_too_big) {
                close_info_ = {1009, "Message too big."};
            } else if (!close_info_) {
                close_info_ = {1006, ""};
            }
            finish();
            return;
        }
        std::string data = beast::buffers_to_string(buffer_.data());
        buffer_.consume(buffer_.size());
        const bool text = ws_.got_text();
        if (!finished_ && !close_requested_) {
            guarded(text ? "on_text" : "on_binary", [&] {
                if (text) {
                    handler_->on_text(*this, std::move(data));
                } else {
                    handler_->on_binary(*this, std::move(data));
                }
            });
        }
        read_next();
    }

    template <typename Call>
    void guarded(const char* what, Call&& call) {
        try {
            call();
        } catch (const std::exception& e) {
            logger().error(std::string("WebSocket ") + what + " failed on " + request_.path + ": " + e.what());
            begin_close(1011, "Internal server error.");
        } catch (...) {
            logger().error(std::string("WebSocket ") + what + " failed on " + request_.path);
            begin_close(1011, "Internal server error.");
        }
    }

    void write_next() {
        if (queue_.empty()) {
            if (close_requested_ && !close_sent_) send_close();
            return;
        }
        writing_ = true;
        ws_.binary(queue_.front().binary);
        ws_.async_write(net::buffer(queue_.front().data),
                        [self = self_ptr()](beast::error_code ec, std::size_t) { self->on_write(ec); });
    }

    void on_write(beast::error_code ec) {
        writing_ = false;
        if (!queue_.empty()) queue_.pop_front();
        if (finished_) {
            queue_.clear();
            return;
        }
        if (ec) {
            // The peer is gone; the read side reports the end.
            queue_.clear();
            open_ = false;
            beast::error_code ignored;
            beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
            if (!read_in_flight_) finish();
            return;
        }
        write_next();
    }

    void begin_close(std::uint16_t code, std::string reason) {
        if (close_requested_ || finished_ || !opened_) return;
        close_requested_ = true;
        open_ = false;
        close_reason_ = websocket::close_reason(static_cast<websocket::close_code>(code), fit_close_reason(std::move(reason)));
        if (!writing_) send_close();
    }

    void send_close() {
        if (peer_closed_) {
            finish();
            return;
        }
        close_sent_ = true;
        ws_.async_close(close_reason_, [self = self_ptr()](beast::error_code ec) {
            // This side closed first: the connection ended with its own code and reason.
            if (!self->close_info_) {
                self->close_info_ = {static_cast<std::uint16_t>(self->close_reason_.code),
                                     std::string(self->close_reason_.reason.c_str())};
            }
            if (!self->read_in_flight_) self->finish();
        });
    }

    void finish() {
        if (finished_) return;
        finished_ = true;
        finished_flag_ = true;
        open_ = false;
        // A frame being written stays until its write completes: the write reads from it.
        if (writing_) {
            queue_.erase(queue_.begin() + 1, queue_.end());
        } else {
            queue_.clear();
        }
        if (opened_) notify_close();
        handler_.reset();
        // Every caller holds its own reference, so the session outlives this call.
        alive_.reset();
    }

    void notify_close() {
        const WebSocketCloseInfo info = close_info_.value_or(WebSocketCloseInfo{});
        try {
            if (handler_) handler_->on_close(*this, info);
        } catch (const std::exception& e) {
            logger().error(std::string("WebSocket on_close failed on ") + request_.path + ": " + e.what());
        } catch (...) {
            logger().error("WebSocket on_close failed on " + request_.path);
        }
    }

    HttpServer::Impl& server_;
    websocket::stream<beast::tcp_stream> ws_;
    beast::flat_buffer buffer_;
    HttpRequest request_;
    std::shared_ptr<WebSocketHandler> handler_;
    std::size_t max_message_bytes_;
    std::uint64_t id_ = 0;

    // Touched on the strand only, but for the two atomics that other threads read.
    std::atomic<bool> open_{false};
    std::atomic<bool> finished_flag_{false};
    bool opened_ = false;
    bool finished_ = false;
    bool read_in_flight_ = false;
    bool peer_closed_ = false;
    bool writing_ = false;
    bool close_requested_ = false;
    bool close_sent_ = false;
    int holds_ = 0;
    std::deque<Frame> queue_;
    websocket::close_reason close_reason_;
    std::optional<WebSocketCloseInfo> close_info_;
    std::shared_ptr<WebSocketConnection> alive_;
};

// ---------------------------------------------------------------------------------------------
// HTTP connections

class HttpConnection final : public ServerSession, public std::enable_shared_from_this<HttpConnection> {
public:
    HttpConnection(HttpServer::Impl& server, tcp::socket&& socket) : server_(server), stream_(std::move(socket)) {
        beast::error_code ec;
        const auto remote = stream_.socket().remote_endpoint(ec);
        if (!ec) {
            client_host_ = remote.address().to_string();
            client_port_ = remote.port();
        }
        stream_.socket().set_option(tcp::no_delay(true), ec);
    }

    ~HttpConnection() override {
        if (id_) server_.untrack(id_);
    }

    void start() {
        id_ = server_.track(shared_from_this());
        net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read_request(); });
    }

    void shut_down() override {
        net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
            self->stopping_ = true;
            if (self->idle_) {
                beast::error_code ignored;
                self->stream_.socket().cancel(ignored);
            }
        });
    }

    void cut() override {
        net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
            beast::error_code ignored;
            self->stream_.socket().close(ignored);
        });
    }

private:
    const HttpServerOptions& options() const { return server_.options(); }

    void read_request() {
        if (stopping_ || server_.stopping()) return close_connection();
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(options().max_header_bytes));
        // The limit is the route's, known once the header is in; until then nothing is refused.
        parser_->body_limit(boost::none);
        idle_ = true;
        stream_.expires_after(options().header_timeout);
        http::async_read_header(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->on_header(ec);
        });
    }

    void on_header(beast::error_code ec) {
        idle_ = false;
        match_ = {};
        if (ec == http::error::header_limit) {
            return answer_and_close(detail_answer(431, "Request header fields are too large."), 11);
        }
        if (ec) {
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

        if (websocket::is_upgrade(header)) {
            const auto socket_match = server_.app().router().match_websocket(raw_path_of(request_.target));
            if (socket_match.route) return upgrade(*socket_match.route, socket_match.params);
        }

        match_ = server_.app().resolve(request_);
        std::size_t limit = options().max_body_bytes;
        if (match_.outcome == RouteMatch::Outcome::found && match_.route->options.max_body_bytes) {
            limit = *match_.route->options.max_body_bytes;
        }
        if (const auto length = parser_->content_length(); length && *length > limit) {
            return answer_and_close(too_large(limit), version_);
        }
        parser_->body_limit(limit);
        if (!parser_->is_done() && equals_ignoring_case(request_.header("Expect").value_or(""), "100-continue")) {
            auto interim = std::make_shared<http::response<http::empty_body>>(http::status::continue_, version_);
            stream_.expires_after(options().write_timeout);
            http::async_write(stream_, *interim, [self = shared_from_this(), interim](beast::error_code ec, std::size_t) {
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
        http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->on_body(ec);
        });
    }

    void on_body(beast::error_code ec) {
        if (ec == http::error::body_limit) {
            return answer_and_close(too_large(parser_->get().body().size()), version_);
        }
        if (ec) return close_connection();
        keep_alive_ = parser_->get().keep_alive();
        request_.body = std::move(parser_->get().body());
        parser_.reset();

        const bool blocking = match_.outcome == RouteMatch::Outcome::found && match_.route->options.blocking;
        if (!blocking) {
            HttpResponse response = server_.app().dispatch(match_, request_);
            return write_response(std::move(response));
        }
        auto self = shared_from_this();
        const bool accepted = server_.submit([self] {
            auto response = std::make_shared<HttpResponse>(self->server_.app().dispatch(self->match_, self->request_));
            net::post(self->stream_.get_executor(), [self, response] { self->write_response(std::move(*response)); });
        });
        if (!accepted) {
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
        const bool bodiless = response.status == 204 || response.status == 304 || response.status < 200;
        if (!bodiless) out->content_length(response.body.size());
        if (request_.method != HttpMethod::head && !bodiless) out->body() = std::move(response.body);
        out->keep_alive(keep_alive_ && !stopping_ && !server_.stopping());
        if (options().access_log) {
            logger().info(client_host_ + ":" + std::to_string(client_port_) + " \"" +
                          std::string(to_string(request_.method)) + " " + logged_path() +
                          "\" " + std::to_string(response.status));
        }
        send(std::move(out));
    }

    std::string logged_path() const {
        const bool secret = match_.outcome == RouteMatch::Outcome::found && match_.route->options.secret_path;
        return secret ? match_.route->path : percent_encode_path(request_.path);
    }

    void send(std::shared_ptr<http::response<http::string_body>> out) {
        stream_.expires_after(options().write_timeout);
        http::async_write(stream_, *out, [self = shared_from_this(), out](beast::error_code ec, std::size_t) {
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
        http::async_write(stream_, *out, [self = shared_from_this(), out](beast::error_code, std::size_t) {
            self->linger();
        });
    }

    // Half-closes and drains what the client still sends for a while, so that the unread rest of a
    // refused body does not turn into a reset that destroys the answer before the client reads it.
    void linger() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.expires_after(std::chrono::seconds(2));
        drain_.resize(64 * 1024);
        drain_next();
    }

    void drain_next() {
        stream_.async_read_some(net::buffer(drain_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
            self->drained_ += n;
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
        request_.path_params = params;
        std::shared_ptr<WebSocketHandler> handler;
        try {
            handler = route.factory(request_);
            if (!handler) throw std::logic_error("the WebSocket route gave no handler");
        } catch (...) {
            return answer_and_close(server_.app().answer_error(std::current_exception(), request_), version_);
        }
        if (!parser_->is_done()) return answer_and_close(detail_answer(400, "Bad Request"), version_);
        auto connection = std::make_shared<WebSocketConnection>(server_, std::move(stream_), std::move(request_),
                                                                std::move(handler), route.options);
        connection->start(parser_->release());
    }

    HttpServer::Impl& server_;
    beast::tcp_stream stream_;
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
    std::uint64_t id_ = 0;
    std::vector<char> drain_;
    std::size_t drained_ = 0;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// The server

void HttpServer::Impl::start() {
    {
        std::lock_guard lock(state_mutex_);
        if (started_) throw StateError("The server was already started.");
        started_ = true;
    }
    beast::error_code ec;
    tcp::resolver resolver(ioc_);
    const auto endpoints = resolver.resolve(options_.host, std::to_string(options_.port),
                                            tcp::resolver::numeric_service | tcp::resolver::passive, ec);
    if (ec || endpoints.empty()) {
        throw Error("Cannot resolve the listening address " + options_.host + ": " + ec.message() + ".");
    }
    const tcp::endpoint endpoint = endpoints.begin()->endpoint();
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        throw Error("Cannot listen on " + options_.host + ":" + std::to_string(options_.port) + ": " + ec.message() +
                    ".");
    }
    bound_port_ = acceptor_.local_endpoint().port();

    try {
        app_->run_startup();
    } catch (...) {
        acceptor_.close(ec);
        std::lock_guard lock(state_mutex_);
        stopped_ = true;
        stopped_cv_.notify_all();
        throw;
    }

    work_.emplace(ioc_.get_executor());
    accept();
    const std::size_t n = std::max<std::size_t>(1, options_.io_threads);
    for (std::size_t i = 0; i < n; ++i) {
        threads_.emplace_back([this, i] {
            set_current_thread_name("http-io-" + std::to_string(i + 1));
            ioc_.run();
        });
    }
}

void HttpServer::Impl::accept() {
    acceptor_.async_accept(net::make_strand(ioc_), [this](beast::error_code ec, tcp::socket socket) {
        on_accept(ec, std::move(socket));
    });
}

void HttpServer::Impl::on_accept(beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !acceptor_.is_open() || stopping_) return;
    if (ec) {
        // Out of descriptors and the like: try again shortly rather than spin.
        logger().warning("accept failed: " + ec.message());
        retry_timer_.expires_after(std::chrono::milliseconds(100));
        retry_timer_.async_wait([this](beast::error_code wait_ec) {
            if (!wait_ec && !stopping_) accept();
        });
        return;
    }
    std::make_shared<HttpConnection>(*this, std::move(socket))->start();
    accept();
}

std::vector<std::shared_ptr<ServerSession>> HttpServer::Impl::live_sessions() {
    std::vector<std::shared_ptr<ServerSession>> out;
    std::lock_guard lock(sessions_mutex_);
    for (const auto& [id, weak] : sessions_) {
        if (auto s = weak.lock()) out.push_back(std::move(s));
    }
    return out;
}

bool HttpServer::Impl::wait_for_sessions(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(sessions_mutex_);
    return sessions_cv_.wait_until(lock, deadline, [this] { return sessions_.empty() && in_flight_.load() == 0; });
}

void HttpServer::Impl::stop() {
    std::lock_guard stop_lock(stop_mutex_);
    {
        std::lock_guard lock(state_mutex_);
        if (!started_ || stopped_) {
            stopped_ = true;
            stopped_cv_.notify_all();
            return;
        }
    }
    stopping_ = true;
    net::post(ioc_, [this] {
        beast::error_code ignored;
        acceptor_.close(ignored);
        retry_timer_.cancel();
    });
    for (const auto& session : live_sessions()) session->shut_down();
    if (!wait_for_sessions(std::chrono::steady_clock::now() + options_.shutdown_grace)) {
        for (const auto& session : live_sessions()) session->cut();
        wait_for_sessions(std::chrono::steady_clock::now() + std::chrono::seconds(2));
    }
    if (owns_workers_) workers_->stop();
    {
        // Whatever the pool still runs for a connection posts back into the loop; let it land.
        std::unique_lock lock(sessions_mutex_);
        sessions_cv_.wait(lock, [this] { return in_flight_.load() == 0; });
    }
    work_.reset();
    ioc_.stop();
    for (auto& t : threads_) {
        if (t.joinable()) t.join();
    }
    threads_.clear();
    // Connections still held by the loop are cut, and their last handlers run here, so that every
    // WebSocket handler hears its on_close before the loop goes away.
    ioc_.restart();
    for (const auto& session : live_sessions()) session->cut();
    ioc_.poll();
    app_->run_shutdown();
    {
        std::lock_guard lock(state_mutex_);
        stopped_ = true;
    }
    stopped_cv_.notify_all();
}

HttpServer::HttpServer(std::shared_ptr<HttpApp> app, HttpServerOptions options, std::shared_ptr<WorkerPool> workers)
    : impl_(std::make_unique<Impl>(std::move(app), std::move(options), std::move(workers))) {}

HttpServer::~HttpServer() { stop(); }

void HttpServer::start() { impl_->start(); }
std::uint16_t HttpServer::port() const { return impl_->port(); }
void HttpServer::stop() { impl_->stop(); }
void HttpServer::wait() { impl_->wait(); }
WorkerPool& HttpServer::workers() { return impl_->workers(); }

}  // namespace quorvel::backend
