#include "backend/http/websocket_connection.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <deque>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvel::backend {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// What a connection's read buffer keeps between messages; after a larger message it gives the rest
// back.
constexpr std::size_t RETAINED_READ_BUFFER_BYTES = 16 * 1024;

// A close reason must fit one control frame (123 bytes); cut at a UTF-8 character boundary.
std::string fit_close_reason(std::string reason) {
    if (reason.size() <= 123) return reason;
    std::size_t cut = 123;
    while (cut > 0 && (static_cast<unsigned char>(reason[cut]) & 0xC0) == 0x80) --cut;
    reason.resize(cut);
    return reason;
}

// Runs work on the worker pool, then done on the strand with what work threw. When the pool's queue
// is full, done still runs, with that failure, so that its owner can release what it holds; only a
// stopping server drops both. keep_alive stays held until done has run.
void run_on_workers(ServerContext& server, net::any_io_executor strand, std::function<void()> work,
                    std::function<void(std::exception_ptr)> done, std::shared_ptr<void> keep_alive) {
    auto shared_done = std::make_shared<std::function<void(std::exception_ptr)>>(std::move(done));
    const auto admission = server.submit([strand, work = std::move(work), shared_done, keep_alive]() mutable {
        std::exception_ptr error;
        try {
            work();
        } catch (...) {
            error = std::current_exception();
        }
        net::post(strand, [shared_done, error, keep_alive] { (*shared_done)(error); });
    });
    if (admission == WorkerPool::Admission::full) {
        auto error = std::make_exception_ptr(std::runtime_error("The server is too busy to run the work."));
        net::post(strand, [shared_done, error, keep_alive] { (*shared_done)(error); });
    } else if (admission == WorkerPool::Admission::stopping) {
        server_logger().warning("blocking work dropped: the server is stopping");
    }
}

// The connection's strand, kept by whoever still has work for it after the connection has ended.
class StrandTaskLoop final : public TaskLoop {
public:
    StrandTaskLoop(net::any_io_executor strand, ServerContext& server) : strand_(std::move(strand)), server_(server) {}

    void post(std::function<void()> fn) override { net::post(strand_, std::move(fn)); }

    void run_blocking(std::function<void()> work, std::function<void(std::exception_ptr)> done) override {
        run_on_workers(server_, strand_, std::move(work), std::move(done), nullptr);
    }

    std::shared_ptr<TaskLoop> new_loop() override {
        auto& context = static_cast<net::io_context&>(net::query(strand_, net::execution::context));
        return std::make_shared<StrandTaskLoop>(net::make_strand(context), server_);
    }

private:
    net::any_io_executor strand_;
    ServerContext& server_;
};

class WebSocketConnection final : public WebSocketSession, public ServerSession {
public:
    WebSocketConnection(ServerContext& server, beast::tcp_stream&& stream, HttpRequest request,
                        std::shared_ptr<WebSocketHandler> handler, const WebSocketRouteOptions& options)
        : server_(server),
          ws_(std::move(stream)),
          request_(std::move(request)),
          handler_(std::move(handler)),
          max_message_bytes_(options.max_message_bytes),
          max_text_message_bytes_(options.max_text_message_bytes.value_or(options.max_message_bytes)),
          max_send_queue_bytes_(options.max_send_queue_bytes),
          cut_timer_(ws_.get_executor()),
          task_loop_(std::make_shared<StrandTaskLoop>(ws_.get_executor(), server)) {}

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
    void send_text_then_binary(std::string text, std::string bytes, std::function<void()> written) override {
        enqueue({Frame{false, std::move(text)}, Frame{true, std::move(bytes), std::move(written)}});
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
        run_on_workers(server_, ws_.get_executor(), std::move(work), std::move(done), self_ptr());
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

    std::shared_ptr<TaskLoop> task_loop() override { return task_loop_; }

    void set_send_buffer_size(std::size_t bytes) override {
        net::dispatch(ws_.get_executor(), [self = self_ptr(), bytes] {
            beast::error_code ignored;
            beast::get_lowest_layer(self->ws_).socket().set_option(
                net::socket_base::send_buffer_size(static_cast<int>(bytes)), ignored);
        });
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
        std::function<void()> written;  // runs once this frame has been written
    };

    std::shared_ptr<WebSocketConnection> self_ptr() {
        return std::static_pointer_cast<WebSocketConnection>(WebSocketSession::shared_from_this());
    }
    std::weak_ptr<WebSocketConnection> weak_self() { return self_ptr(); }

    void enqueue(std::vector<Frame> frames) {
        if (!open_.load() || finished_flag_.load()) return;
        net::dispatch(ws_.get_executor(), [self = self_ptr(), frames = std::move(frames)]() mutable {
            if (!self->open_ || self->close_requested_) return;
            for (auto& f : frames) {
                self->queued_bytes_ += f.data.size();
                self->queue_.push_back(std::move(f));
            }
            if (self->queued_bytes_ > self->max_send_queue_bytes_) return self->overflow();
            if (!self->writing_) self->write_next();
        });
    }

    // The client reads slower than it is sent to: what waits is dropped and the connection closed.
    // The close frame itself waits behind the write in progress, which such a client may never
    // take, so the socket is cut when the write timeout passes.
    void overflow() {
        server_logger().warning("WebSocket send queue on " + request_.path + " passed " +
                                std::to_string(max_send_queue_bytes_) + " bytes; closing the connection");
        drop_waiting_frames();
        close_info_ = WebSocketCloseInfo{1008, "Client is not reading fast enough."};
        begin_close(1008, "Client is not reading fast enough.");
        cut_timer_.expires_after(server_.options().write_timeout);
        cut_timer_.async_wait([self = self_ptr()](beast::error_code ec) {
            if (ec || self->finished_) return;
            beast::error_code ignored;
            beast::get_lowest_layer(self->ws_).socket().close(ignored);
            self->finish();
        });
    }

    // Drops every frame but the one being written (its write reads from it).
    void drop_waiting_frames() {
        const std::size_t keep = writing_ && !queue_.empty() ? 1 : 0;
        queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(keep), queue_.end());
        queued_bytes_ = keep ? queue_.front().data.size() : 0;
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
                close_info_ = {static_cast<std::uint16_t>(close_reason_.code),
                               std::string(close_reason_.reason.c_str())};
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
        // One large message must not leave every idle connection holding its size.
        if (buffer_.capacity() > RETAINED_READ_BUFFER_BYTES) buffer_.shrink_to_fit();
        const bool text = ws_.got_text();
        if (text && data.size() > max_text_message_bytes_) {
            close_info_ = WebSocketCloseInfo{1009, "Message too big."};
            begin_close(1009, "Message too big.");
            return;
        }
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
            server_logger().error(std::string("WebSocket ") + what + " failed on " + request_.path + ": " + e.what());
            begin_close(1011, "Internal server error.");
        } catch (...) {
            server_logger().error(std::string("WebSocket ") + what + " failed on " + request_.path);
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
        std::function<void()> written;
        if (!queue_.empty()) {
            written = std::move(queue_.front().written);
            queued_bytes_ -= queue_.front().data.size();
            queue_.pop_front();
        }
        if (finished_) {
            queue_.clear();
            return;
        }
        if (ec) {
            // The peer is gone; the read side reports the end.
            queue_.clear();
            queued_bytes_ = 0;
            open_ = false;
            beast::error_code ignored;
            beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
            if (!read_in_flight_) finish();
            return;
        }
        if (written) guarded("a write's completion", written);
        // The completion may have queued (and begun writing) the next frame, or closed, itself.
        if (!writing_ && !close_sent_) write_next();
    }

    void begin_close(std::uint16_t code, std::string reason) {
        if (close_requested_ || finished_ || !opened_) return;
        close_requested_ = true;
        open_ = false;
        close_reason_ =
            websocket::close_reason(static_cast<websocket::close_code>(code), fit_close_reason(std::move(reason)));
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
        drop_waiting_frames();
        cut_timer_.cancel();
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
            server_logger().error(std::string("WebSocket on_close failed on ") + request_.path + ": " + e.what());
        } catch (...) {
            server_logger().error("WebSocket on_close failed on " + request_.path);
        }
    }

    ServerContext& server_;
    websocket::stream<beast::tcp_stream> ws_;
    beast::flat_buffer buffer_;
    HttpRequest request_;
    std::shared_ptr<WebSocketHandler> handler_;
    std::size_t max_message_bytes_;
    std::size_t max_text_message_bytes_;
    std::size_t max_send_queue_bytes_;
    std::size_t queued_bytes_ = 0;
    net::steady_timer cut_timer_;
    std::shared_ptr<TaskLoop> task_loop_;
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

}  // namespace

void start_websocket_connection(ServerContext& server, beast::tcp_stream&& stream, HttpRequest request,
                                std::shared_ptr<WebSocketHandler> handler, const WebSocketRouteOptions& options,
                                http::request<http::string_body> upgrade) {
    std::make_shared<WebSocketConnection>(server, std::move(stream), std::move(request), std::move(handler), options)
        ->start(std::move(upgrade));
}

}  // namespace quorvel::backend
