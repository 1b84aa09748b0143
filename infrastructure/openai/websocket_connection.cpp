// The one translation unit of the OpenAI client layer that includes Beast and its TLS layer.
#include "infrastructure/openai/websocket_connection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/version.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <deque>
#include <vector>

#include "common/text.hpp"
#include "infrastructure/openai/openai_endpoint.hpp"
#include "infrastructure/openai/openai_errors.hpp"
#include "infrastructure/openai/secret_redaction.hpp"

namespace quorvel::infrastructure::openai {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;
using net::awaitable;
using net::use_awaitable;

namespace {

// Sent as the User-Agent of the opening handshake; an entry of the same name in the caller's
// headers replaces it.
constexpr const char* kUserAgent = "quorvel-platform";

bool is_ip_literal(const std::string& host) {
    beast::error_code ec;
    net::ip::make_address(host, ec);
    return !ec;
}

// One connection over either a plain TCP stream or a TLS stream. It runs without locks because
// every call and callback stays on the loop's thread. At most one read and one write are pending
// at a time, and each pending operation holds a shared_ptr to the object, so the owner may drop
// its own pointer while work is outstanding. The object must therefore be owned by a shared_ptr
// before any operation starts.
template <typename NextLayer>
class Connection final : public WebSocketConnection, public std::enable_shared_from_this<Connection<NextLayer>> {
public:
    // The trailing arguments go to the stream's own constructor: just the loop for TCP, the loop
    // and the TLS context for TLS.
    template <typename... Args>
    Connection(net::io_context& loop, std::shared_ptr<ssl::context> tls, WebSocketLimits limits, std::string api_key,
               Args&&... args)
        : tls_(std::move(tls)), ws_(std::forward<Args>(args)...), loop_(loop), limits_(limits), api_key_(std::move(api_key)) {}

    websocket::stream<NextLayer>& ws() { return ws_; }

    // Called once the handshake has succeeded. Until then open_ is false and send_text refuses
    // messages.
    void mark_open() {
        open_ = true;
        // Beast pings when half of the idle timeout has passed without traffic, hence the
        // doubling: with the default interval of 20 s the idle timeout is 40 s, a ping goes out
        // after 20 s of silence and the connection fails at 40 s. The first value bounds the
        // closing handshake here, since the opening one is already over.
        ws_.set_option(websocket::stream_base::timeout{
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(limits_.close_timeout),
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(limits_.keepalive_interval * 2), true});
    }

    void start_reading(MessageHandler on_message, EndHandler on_end) override {
        on_message_ = std::move(on_message);
        on_end_ = std::move(on_end);
        read_next();
    }

    // The text is owned by the queue until it is written. On a connection that is not open or is
    // closing, done runs with the error before this call returns, so a caller must be ready for
    // its callback at once.
    void send_text(std::string text, SentHandler done) override {
        if (!open_ || closing_) {
            if (done) done(std::make_exception_ptr(OpenAIConnectionError("WebSocket connection is not open.")));
            return;
        }
        out_.emplace_back(std::move(text), std::move(done));
        write_next();
    }

    // Moving the string out hands its allocated capacity to the caller; write_next puts it back
    // into the pool after the message has been written.
    std::string take_send_buffer() override {
        if (spare_.empty()) return {};
        std::string buffer = std::move(spare_.back());
        spare_.pop_back();
        return buffer;
    }

    // The first call starts the closing; later calls only add their callback to the waiters. Once
    // closing has finished, a further call runs its callback immediately.
    void close(std::function<void()> done) override {
        if (done) close_waiters_.push_back(std::move(done));
        if (close_started_) {
            if (close_finished_) finish_close();
            return;
        }
        close_started_ = true;
        closing_ = true;
        // There is no open stream to shake hands with, for instance after abort() or a lost
        // connection, so the waiters run before this call returns.
        if (!open_) {
            close_finished_ = true;
            finish_close();
            return;
        }
        auto self = this->shared_from_this();
        // The result of the handshake is ignored: whether the peer answered, the timeout passed or
        // the socket failed, the socket is closed and the waiters are told.
        ws_.async_close(websocket::close_code::normal, [self](beast::error_code) {
            beast::error_code ignored;
            beast::get_lowest_layer(self->ws_).socket().close(ignored);
            self->open_ = false;
            self->close_finished_ = true;
            self->finish_close();
        });
    }

    // Closing the socket makes a pending read fail with an aborted operation, which read_failure
    // turns into a clean end because the flags are set first.
    void abort() override {
        closing_ = true;
        aborted_ = true;
        open_ = false;
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

    bool is_open() const override { return open_; }

private:
    // The list is moved out before the callbacks run, so a callback that calls close() again does
    // not change the vector being walked.
    void finish_close() {
        auto waiters = std::move(close_waiters_);
        close_waiters_.clear();
        for (auto& w : waiters) w();
    }

    // Keeps a single read pending: the next one starts only after on_message_ has returned, so
    // messages are handed over in order and the shared buffer can be cleared for reuse.
    void read_next() {
        auto self = this->shared_from_this();
        buffer_.clear();
        ws_.async_read(buffer_, [self](beast::error_code ec, std::size_t) {
            if (ec) {
                self->end_reading(self->read_failure(ec));
                return;
            }
            // The bytes are copied out of the buffer, so the message stays valid after the next
            // read clears it.
            WebSocketMessage message{self->ws_.got_binary(), beast::buffers_to_string(self->buffer_.data())};
            try {
                if (self->on_message_) self->on_message_(std::move(message));
            } catch (...) {
                self->end_reading(std::current_exception());
                return;
            }
            // A handler may have closed the connection meanwhile; reading then goes on until the
            // stream itself reports the end.
            if (!self->ended_) self->read_next();
        });
    }

    // Maps a read error to what on_end receives, with nullptr meaning a clean end. The order
    // matters: an aborted read counts as clean only when this side closed or aborted, otherwise it
    // falls through to a lost connection.
    std::exception_ptr read_failure(const beast::error_code& ec) const {
        if (ec == websocket::error::closed) return nullptr;
        if ((closing_ || aborted_) && (ec == net::error::operation_aborted || ec == net::error::bad_descriptor)) {
            return nullptr;
        }
        if (ec == beast::error::timeout) {
            return std::make_exception_ptr(OpenAITimeoutError("WebSocket keep-alive ping was not answered."));
        }
        if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow) {
            return std::make_exception_ptr(OpenAIConnectionError("WebSocket message exceeds " +
                                                                 std::to_string(limits_.max_message_bytes) + " bytes."));
        }
        return std::make_exception_ptr(OpenAIConnectionError("WebSocket connection lost: " + redact_secrets(ec.message(), api_key_)));
    }

    // The ended_ flag makes the end handler run at most once. When close() has already started,
    // the socket is left to its completion handler, so that the closing handshake is not cut
    // short.
    void end_reading(std::exception_ptr error) {
        if (ended_) return;
        ended_ = true;
        if (error) {
            // Reading has ended for good (a lost connection or a handler's exception): the socket is
            // of no further use, so it is closed here rather than left to the owner's close.
            beast::error_code ignored;
            if (!close_started_) {
                open_ = false;
                beast::get_lowest_layer(ws_).socket().close(ignored);
            }
        } else if (!close_started_) {
            open_ = false;
        }
        // Both handlers are released before the last one is called, so whatever they captured,
        // possibly this connection itself, is not kept alive by it.
        auto handler = std::move(on_end_);
        on_end_ = nullptr;
        on_message_ = nullptr;
        if (handler) handler(error);
    }

    // Starts the next queued write unless one is running, as Beast allows only one write at a
    // time. The completion handler calls it again until the queue is empty.
    void write_next() {
        if (writing_ || out_.empty()) return;
        writing_ = true;
        auto self = this->shared_from_this();
        ws_.text(true);
        // The write refers to the string's memory, so the entry stays at the front of the queue
        // until completion. Appending to a deque leaves references to its elements valid, so
        // send_text may queue more meanwhile.
        ws_.async_write(net::buffer(out_.front().first), [self](beast::error_code ec, std::size_t) {
            self->writing_ = false;
            auto [text, done] = std::move(self->out_.front());
            self->out_.pop_front();
            if (ec) {
                const auto error = std::make_exception_ptr(
                    OpenAIConnectionError("WebSocket send failed: " + redact_secrets(ec.message(), self->api_key_)));
                // One failed write fails everything behind it with the same error. The queue is
                // emptied first, because a callback may call send_text and add to it.
                auto pending = std::move(self->out_);
                self->out_.clear();
                if (done) done(error);
                for (auto& [t, d] : pending) {
                    if (d) d(error);
                }
                return;
            }
            // Clearing keeps the capacity for take_send_buffer. With four buffers already spare, a
            // fifth is simply freed.
            if (self->spare_.size() < kSpareSendBuffers) {
                text.clear();
                self->spare_.push_back(std::move(text));
            }
            // The callback may itself queue a message and start its write; the write_next below
            // then finds writing_ set and returns.
            if (done) done(nullptr);
            self->write_next();
        });
    }

    std::shared_ptr<ssl::context> tls_;  // outlives the stream that uses it
    websocket::stream<NextLayer> ws_;
    net::io_context& loop_;
    WebSocketLimits limits_;
    std::string api_key_;
    beast::flat_buffer buffer_;
    // Messages in sending order with their callbacks; while writing_ is set, the front entry is
    // the one being written.
    std::deque<std::pair<std::string, SentHandler>> out_;
    // Written messages' buffers, cleared, for take_send_buffer.
    static constexpr std::size_t kSpareSendBuffers = 4;
    std::vector<std::string> spare_;
    std::vector<std::function<void()>> close_waiters_;
    MessageHandler on_message_;
    EndHandler on_end_;
    bool open_ = false;
    bool writing_ = false;
    bool closing_ = false;
    bool aborted_ = false;
    bool close_started_ = false;
    bool close_finished_ = false;
    bool ended_ = false;
};

using PlainConnection = Connection<beast::tcp_stream>;
using TlsConnection = Connection<beast::ssl_stream<beast::tcp_stream>>;

// Takes an unopened connection through name lookup, TCP connect, TLS when the stream has it, and
// the WebSocket handshake, then marks it open. Failures leave as exceptions, which co_spawn passes
// to the completion handler. The parameters are taken by value because the coroutine outlives the
// call that created it.
template <typename Conn>
awaitable<std::shared_ptr<WebSocketConnection>> open_connection(std::shared_ptr<Conn> conn, WebSocketAddress address,
                                                                OpenAIHeaders headers, WebSocketLimits limits,
                                                                std::string api_key) {
    auto executor = co_await net::this_coro::executor;
    auto& ws = conn->ws();
    // Shared with the deadline's handler, which may run after this frame is gone.
    struct Opening {
        explicit Opening(net::any_io_executor ex) : resolver(ex) {}
        tcp::resolver resolver;
        bool timed_out = false;
        bool done = false;
    };
    auto opening = std::make_shared<Opening>(executor);
    bool& timed_out = opening->timed_out;
    tcp::resolver& resolver = opening->resolver;
    // A single timer covers all steps: with the default of 10 s, a lookup that takes 4 s leaves 6
    // s for the rest.
    net::steady_timer deadline(executor, limits.open_timeout);
    // Cancelling the lookup and closing the socket makes whichever step is pending fail, which
    // resumes the coroutine. A set ec means the timer was cancelled.
    deadline.async_wait([opening, conn](beast::error_code ec) {
        if (ec || opening->done) return;
        opening->timed_out = true;
        opening->resolver.cancel();
        beast::error_code ignored;
        beast::get_lowest_layer(conn->ws()).socket().close(ignored);
    });
    // Sets done on every way out, exceptions included, so a timer handler that is already queued
    // does nothing.
    struct MarkDone {
        Opening& o;
        ~MarkDone() { o.done = true; }
    } mark_done{*opening};
    // The timeout is tested first, because after it ec only holds the side effect of the cancelled
    // lookup or closed socket.
    const auto fail = [&](const beast::error_code& ec, const char* step) -> std::exception_ptr {
        if (timed_out) return std::make_exception_ptr(OpenAITimeoutError("WebSocket opening timed out."));
        return std::make_exception_ptr(
            OpenAIConnectionError(std::string("WebSocket ") + step + " failed: " + redact_secrets(ec.message(), api_key)));
    };

    beast::error_code ec;
    const auto endpoints =
        co_await resolver.async_resolve(address.host, std::to_string(address.port), net::redirect_error(use_awaitable, ec));
    // timed_out is tested as well as ec, since the deadline may fire after a step has succeeded
    // but before the coroutine resumes.
    if (ec || timed_out) std::rethrow_exception(fail(ec, "name lookup"));
    co_await beast::get_lowest_layer(ws).socket().async_connect(*endpoints.begin(), net::redirect_error(use_awaitable, ec));
    if (ec) {
        // Try the remaining addresses of the name in turn.
        for (auto it = std::next(endpoints.begin()); ec && !timed_out && it != endpoints.end(); ++it) {
            // A failed attempt leaves the socket open for its address family. Closing it lets the
            // next connect reopen it for the new one, for example IPv4 after a failed IPv6
            // address.
            beast::error_code ignored;
            beast::get_lowest_layer(ws).socket().close(ignored);
            co_await beast::get_lowest_layer(ws).socket().async_connect(*it, net::redirect_error(use_awaitable, ec));
        }
    }
    if (ec || timed_out) std::rethrow_exception(fail(ec, "connect"));
    {
        // Realtime events are small and each is wanted at once: a commit must not wait behind the
        // acknowledgement of the audio before it.
        beast::error_code ignored;
        beast::get_lowest_layer(ws).socket().set_option(net::ip::tcp::no_delay(true), ignored);
    }

    if constexpr (std::is_same_v<Conn, TlsConnection>) {
        auto& tls = ws.next_layer();
        // Server name indication carries host names only, so it is left out when the host is an IP
        // address.
        if (!is_ip_literal(address.host) && !SSL_set_tlsext_host_name(tls.native_handle(), address.host.c_str())) {
            throw OpenAIConnectionError("WebSocket TLS setup failed.");
        }
        // Must be set before the handshake: verify_peer makes an unacceptable certificate fail it,
        // and the callback adds the match against the host.
        tls.set_verify_mode(ssl::verify_peer);
        tls.set_verify_callback(ssl::host_name_verification(address.host));
        co_await tls.async_handshake(ssl::stream_base::client, net::redirect_error(use_awaitable, ec));
        if (ec || timed_out) std::rethrow_exception(fail(ec, "TLS handshake"));
    }

    // The decorator is stored in the stream and runs during the handshake, so it holds its own
    // copy of the headers. set replaces an earlier field of the same name.
    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
        req.set(http::field::user_agent, kUserAgent);
        for (const auto& [name, value] : headers) req.set(name, value);
    }));
    ws.read_message_max(limits.max_message_bytes);
    ws.auto_fragment(false);
    websocket::response_type response;
    co_await ws.async_handshake(response, address.authority, address.target, net::redirect_error(use_awaitable, ec));
    // The server answered but refused the upgrade, so its HTTP status and body are reported
    // instead of a general connection error.
    if (ec == websocket::error::upgrade_declined && !timed_out) {
        deadline.cancel();
        throw OpenAIStatusError(static_cast<int>(response.result_int()), redact_secrets(response.body(), api_key));
    }
    if (ec || timed_out) std::rethrow_exception(fail(ec, "handshake"));
    // Nothing suspends from here to the return, so the deadline can no longer close the socket of
    // a connection reported as open.
    opening->done = true;
    deadline.cancel();
    conn->mark_open();
    co_return conn;
}

// A line break in a name, value or target would end its line of the HTTP request and let the rest
// pass as further header lines.
void check_header(const std::string& text) {
    if (text::contains_control_characters(text) || text.find_first_of("\r\n") != std::string::npos) {
        throw ValueError("OpenAI request header contains control characters.");
    }
}

}  // namespace

void WebSocketConnection::open(net::io_context& loop, const std::string& url, const OpenAIHeaders& headers,
                               const WebSocketLimits& limits, const std::string& api_key, OpenHandler done) {
    // Parsing and the header checks run before anything is started: a rejected value throws
    // ValueError straight to the caller and done is not called.
    const WebSocketAddress address = parse_websocket_url(url);
    check_header(address.target);
    for (const auto& [name, value] : headers) {
        check_header(name);
        check_header(value);
    }
    // Turns the coroutine's result into the OpenHandler form: with an error, the connection passed
    // is null.
    const auto complete = [done = std::move(done)](std::exception_ptr error, std::shared_ptr<WebSocketConnection> conn) {
        done(error, error ? nullptr : std::move(conn));
    };
    if (address.secure) {
        auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
        // With the older protocols switched off, TLS 1.2 is the lowest version that can be
        // negotiated.
        tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                         ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
        // OpenSSL's default paths honour SSL_CERT_FILE and SSL_CERT_DIR.
        tls->set_default_verify_paths();
        auto conn = std::make_shared<TlsConnection>(loop, tls, limits, api_key, loop, *tls);
        net::co_spawn(loop, open_connection(conn, address, headers, limits, api_key), complete);
    } else {
        // A plain connection has no TLS context, so tls_ stays null.
        auto conn = std::make_shared<PlainConnection>(loop, nullptr, limits, api_key, loop);
        net::co_spawn(loop, open_connection(conn, address, headers, limits, api_key), complete);
    }
}

}  // namespace quorvel::infrastructure::openai
