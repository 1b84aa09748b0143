#include "tests/support/http_test_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <stdexcept>

namespace quorvel::testing {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // The casts matter: std::tolower is undefined for a negative char, which a byte above 127
        // can be.
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// Runs one asynchronous step to its end (the stream's own expiry bounds it), and no further: timers
// the step leaves behind do not hold the test up.
template <typename Start>
beast::error_code run_step(net::io_context& ioc, Start&& start) {
    // Stays in place if the context runs out of work before the handler is called, so that case
    // reads as an error too.
    beast::error_code result = net::error::would_block;
    bool done = false;
    // A context that ran out of work counts as stopped, and run_one() would return 0 at once
    // without this.
    ioc.restart();
    // The trailing pack swallows extra arguments such as a byte count, so one handler fits
    // connects, reads, writes and handshakes. It writes to locals of this call, which is why the
    // loop waits for it.
    start([&result, &done](beast::error_code ec, auto&&...) {
        result = ec;
        done = true;
    });
    while (!done && ioc.run_one() > 0) {
    }
    return result;
}

HttpTestResponse to_response(http::response<http::string_body>& res) {
    HttpTestResponse out;
    out.status = static_cast<int>(res.result_int());
    // Repeated headers stay separate entries, and header() gives the first match.
    for (const auto& field : res) out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    out.body = std::move(res.body());
    out.connection_closed = !res.keep_alive();
    return out;
}

}  // namespace

std::optional<std::string> HttpTestResponse::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (same_name(n, name)) return v;
    }
    return std::nullopt;
}

Json HttpTestResponse::json() const {
    try {
        return Json::parse(body);
    } catch (const std::exception&) {
        throw std::runtime_error("the answer is no JSON: " + body);
    }
}

struct HttpTestClient::State {
    net::io_context ioc;
    // Empty when there is no connection to reuse; request() then opens one.
    std::optional<beast::tcp_stream> stream;
    beast::flat_buffer buffer;
    std::uint16_t port;
    std::chrono::milliseconds timeout;
    int opened = 0;

    void connect() {
        stream.emplace(ioc);
        // Bytes left over from the previous connection would otherwise be parsed as the start of
        // the new one's answer.
        buffer.clear();
        stream->expires_after(timeout);
        const tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), port);
        const auto ec = run_step(ioc, [&](auto handler) { stream->async_connect(endpoint, handler); });
        if (ec) throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port) + ": " + ec.message());
        ++opened;
    }

    HttpTestResponse read_response(bool head) {
        http::response_parser<http::string_body> parser;
        // Beast's default limit would make a large answer fail.
        parser.body_limit(boost::none);
        // An answer to HEAD may announce a Content-Length yet carries no body; without this the
        // parser would wait for it until the timeout.
        parser.skip(head);
        stream->expires_after(timeout);
        const auto ec = run_step(ioc, [&](auto handler) { http::async_read(*stream, buffer, parser, handler); });
        // A timeout, an early close and a malformed answer all end here: the caller gets no
        // exception but an answer without headers or body and with `connection_closed` set.
        if (ec) {
            stream.reset();
            HttpTestResponse none;
            none.connection_closed = true;
            return none;
        }
        auto res = parser.release();
        auto out = to_response(res);
        if (out.connection_closed) stream.reset();
        return out;
    }
};

HttpTestClient::HttpTestClient(std::uint16_t port, std::chrono::milliseconds timeout) : state_(std::make_unique<State>()) {
    state_->port = port;
    state_->timeout = timeout;
}

HttpTestClient::~HttpTestClient() = default;

// Sends one request and reads its answer, reusing an open connection. If the server has dropped
// that connection meanwhile, nothing is retried and the caller sees `connection_closed`. Only a
// failed connect throws.
HttpTestResponse HttpTestClient::request(std::string_view method, std::string_view target, std::string body,
                                         const HeaderList& headers) {
    auto& s = *state_;
    if (!s.stream) s.connect();
    http::request<http::string_body> req;
    req.method_string(method);
    req.target(target);
    req.version(11);
    req.set(http::field::host, "127.0.0.1:" + std::to_string(s.port));
    bool explicit_framing = false;
    for (const auto& [name, value] : headers) {
        if (same_name(name, "Transfer-Encoding") || same_name(name, "Content-Length")) explicit_framing = true;
        if (same_name(name, "Transfer-Encoding") && value == "chunked") {
            // This writes the header itself, so the loop skips the insert that would add it a
            // second time.
            req.chunked(true);
            continue;
        }
        // insert() keeps repeated names as separate fields, where set() would leave only the last.
        req.insert(name, value);
    }
    req.body() = std::move(body);
    // An empty POST gets "Content-Length: 0", while an empty GET gets no length. Framing given by
    // the caller is left alone, since prepare_payload() would overwrite it.
    if (!explicit_framing && (!req.body().empty() || method == "POST" || method == "PUT" || method == "PATCH")) {
        req.prepare_payload();
    }
    // The deadline is a point in time that outlives the step which set it, so it is renewed here;
    // otherwise time spent between requests would count.
    s.stream->expires_after(s.timeout);
    // A failed write is no verdict: the server may have answered and closed before taking the whole
    // request, and its answer still waits in the socket.
    run_step(s.ioc, [&](auto handler) { http::async_write(*s.stream, req, handler); });
    return s.read_response(method == "HEAD");
}

HttpTestResponse HttpTestClient::get(std::string_view target, const HeaderList& headers) {
    return request("GET", target, "", headers);
}

HttpTestResponse HttpTestClient::post_json(std::string_view target, std::string body, const HeaderList& headers) {
    HeaderList all = headers;
    all.emplace_back("Content-Type", "application/json");
    return request("POST", target, std::move(body), all);
}

// Sends the bytes unchanged on a new connection, dropping one kept from earlier requests, and
// closes it after the answer so that request() does not continue on it. The connection counts in
// connections_opened().
HttpTestResponse HttpTestClient::raw(std::string_view bytes) {
    auto& s = *state_;
    s.connect();
    s.stream->expires_after(s.timeout);
    run_step(s.ioc, [&](auto handler) { net::async_write(*s.stream, net::buffer(bytes.data(), bytes.size()), handler); });
    auto out = s.read_response(false);
    s.stream.reset();
    return out;
}

int HttpTestClient::connections_opened() const { return state_->opened; }

struct WebSocketTestClient::State {
    net::io_context ioc;
    std::optional<websocket::stream<beast::tcp_stream>> ws;
    beast::flat_buffer buffer;
    std::chrono::milliseconds timeout;
    std::optional<Closed> closed;
};

WebSocketTestClient::WebSocketTestClient(std::uint16_t port, std::string_view target, const HeaderList& headers,
                                         std::chrono::milliseconds timeout)
    : state_(std::make_unique<State>()) {
    auto& s = *state_;
    s.timeout = timeout;
    s.ws.emplace(s.ioc);
    auto& tcp_layer = beast::get_lowest_layer(*s.ws);
    tcp_layer.expires_after(timeout);
    const tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), port);
    auto ec = run_step(s.ioc, [&](auto handler) { tcp_layer.async_connect(endpoint, handler); });
    if (ec) throw std::runtime_error("cannot connect: " + ec.message());
    // From here the WebSocket layer keeps its own timeouts; the connect deadline left running
    // would cut the open socket later.
    tcp_layer.expires_never();
    // The first value bounds the opening and closing handshakes. There is no idle limit and no
    // keep-alive ping, so read() has to bound its own wait.
    s.ws->set_option(websocket::stream_base::timeout{timeout, websocket::stream_base::none(), false});
    // The headers are captured by copy because the stream stores the decorator beyond this
    // constructor.
    s.ws->set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
        for (const auto& [name, value] : headers) req.set(name, value);
    }));
    websocket::response_type response;
    const std::string host = "127.0.0.1:" + std::to_string(port);
    ec = run_step(s.ioc, [&](auto handler) { s.ws->async_handshake(response, host, target, handler); });
    if (ec) {
        WebSocketRefused refused;
        refused.status = static_cast<int>(response.result_int());
        refused.body = response.body();
        throw refused;
    }
}

WebSocketTestClient::~WebSocketTestClient() = default;

void WebSocketTestClient::send_text(std::string_view text) {
    auto& s = *state_;
    s.ws->text(true);
    const auto ec = run_step(s.ioc, [&](auto handler) { s.ws->async_write(net::buffer(text.data(), text.size()), handler); });
    if (ec) throw std::runtime_error("WebSocket send failed: " + ec.message());
}

void WebSocketTestClient::send_binary(std::string_view bytes) {
    auto& s = *state_;
    // The mode sticks to the stream until changed, so both send methods set it before writing.
    s.ws->binary(true);
    const auto ec =
        run_step(s.ioc, [&](auto handler) { s.ws->async_write(net::buffer(bytes.data(), bytes.size()), handler); });
    if (ec) throw std::runtime_error("WebSocket send failed: " + ec.message());
}

// Gives nothing after a timeout, a close or a transport error; closed() is filled only if a close
// frame came.
std::optional<WebSocketTestClient::Message> WebSocketTestClient::read() {
    auto& s = *state_;
    if (s.closed || !s.ws->is_open()) return std::nullopt;
    beast::error_code result = net::error::would_block;
    s.ioc.restart();
    s.ws->async_read(s.buffer, [&](beast::error_code ec, std::size_t) { result = ec; });
    s.ioc.run_for(s.timeout);
    if (result == net::error::would_block) {
        // Nothing came: give up on the connection so that the pending read ends.
        beast::error_code ignored;
        beast::get_lowest_layer(*s.ws).socket().close(ignored);
        // The pending handler refers to `result`, a local, so it must run before this function
        // returns. run_for() merely ran out of time, so the context needs no restart.
        s.ioc.run();
        return std::nullopt;
    }
    if (result) {
        // A close frame that arrived counts even when the transport's end after it failed (a server
        // that refused a frame on its header closes a socket that still holds the frame's bytes).
        if (result == websocket::error::closed || s.ws->reason().code != websocket::close_code::none) {
            s.closed = Closed{static_cast<std::uint16_t>(s.ws->reason().code), std::string(s.ws->reason().reason.c_str())};
        }
        return std::nullopt;
    }
    Message message{!s.ws->got_text(), beast::buffers_to_string(s.buffer.data())};
    // async_read appends to the buffer; unconsumed bytes would show up at the front of the next
    // message.
    s.buffer.consume(s.buffer.size());
    return message;
}

// A binary message is consumed and gives nothing, while text that is no JSON throws.
std::optional<Json> WebSocketTestClient::read_json() {
    const auto message = read();
    if (!message || message->binary) return std::nullopt;
    return Json::parse(message->data);
}

// Sends the close frame and waits for the peer's, within the handshake timeout. reason() holds
// what the peer sent, so without its frame the recorded code is 0.
void WebSocketTestClient::close(std::uint16_t code, std::string_view reason) {
    auto& s = *state_;
    const websocket::close_reason why(static_cast<websocket::close_code>(code), reason);
    run_step(s.ioc, [&](auto handler) { s.ws->async_close(why, handler); });
    s.closed = Closed{static_cast<std::uint16_t>(s.ws->reason().code), std::string(s.ws->reason().reason.c_str())};
}

const std::optional<WebSocketTestClient::Closed>& WebSocketTestClient::closed() const { return state_->closed; }

}  // namespace quorvel::testing
