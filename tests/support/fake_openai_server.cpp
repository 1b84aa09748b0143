/*
 * Runs an HTTP and websocket server on the loopback address, with one thread driving an event loop
 * and one coroutine per connection. `serve` records each request and answers it from a queued
 * reply or a registered handler, and hands websocket upgrades to `serve_realtime`. That passes
 * sockets with a registered route to their factory's peer, and plays translation or transcription
 * itself for the rest. Tests read records and change scripts under one mutex and wait on its
 * condition variable. Anything they send on an open socket is posted to the loop, because the
 * outgoing queues have no lock.
 */
#include "tests/support/fake_openai_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "common/base64.hpp"
#include "tests/support/fake_openai_recording.hpp"
#include "tests/support/fake_openai_speech.hpp"

namespace quorvel::testing {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;
using net::awaitable;
using net::use_awaitable;

namespace {

// Compares ASCII names without regard to case. The casts matter because std::tolower is undefined
// for negative char values.
bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
}

// Returns the first match as it stands, without percent-decoding. For
// "/v1/realtime?intent=transcription&model=x", "model" gives "x". A missing key and one without a
// value both give an empty string.
std::string query_value(std::string_view target, std::string_view key) {
    const auto q = target.find('?');
    if (q == std::string_view::npos) return {};
    std::string_view rest = target.substr(q + 1);
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        const auto eq = pair.find('=');
        if (pair.substr(0, eq) == key) return eq == std::string_view::npos ? std::string() : std::string(pair.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        rest = rest.substr(amp + 1);
    }
    return {};
}

Json invalid_key_body(const std::string& presented) {
    // The real service echoes (part of) the key it was given; the client must not pass it on.
    return Json{{"error",
                 {{"message", "Incorrect API key provided: " + presented +
                                  ". You can find your API key at https://platform.openai.com/account/api-keys."},
                  {"type", "invalid_request_error"},
                  {"param", nullptr},
                  {"code", "invalid_api_key"}}}};
}

}  // namespace

std::optional<std::string> find_header(const FakeHeaders& headers, std::string_view name) {
    for (const auto& [n, v] : headers) {
        if (same_name(n, name)) return v;
    }
    return std::nullopt;
}

std::string fake_event_id() {
    // One counter for the whole process, so ids do not repeat across sockets or servers; the first
    // is "event_1".
    static std::atomic<std::uint64_t> next{0};
    return "event_" + std::to_string(++next);
}

namespace {

// The recording channel of an HTTP operation's bodies; empty for paths the product does not call.
std::string http_channel(const std::string& path) {
    if (path == "/responses") return "responses";
    if (path == "/audio/transcriptions") return "audio.transcriptions";
    if (path == "/audio/speech") return "audio.speech";
    return {};
}

// What the product sent, as the SDK's parameters name it: the JSON body, or the fields of an
// upload but the file itself.
void record_request_body(const std::string& channel, const FakeHttpRequest& request) {
    try {
        if (channel != "audio.transcriptions") {
            record_wire(channel, "client", request.json());
            return;
        }
        Json fields = Json::object();
        for (const auto& part : request.multipart()) {
            // A part with a file name is the upload itself and is left out. If a field name
            // repeats, the last value stays.
            if (!part.file_name) fields[part.name] = part.body;
        }
        record_wire(channel, "client", fields);
    } catch (const std::exception&) {
        // Not JSON or not multipart: nothing the types could check; the test itself sees it.
    }
}

}  // namespace

// Does not throw on malformed JSON: the text is kept under "unparsed" with an empty type, so it
// can still be recorded like other events. `audio` is filled only when the type is among
// `audio_types` and its "audio" field is a string.
FakeClientEvent read_client_event(const std::string& data, std::initializer_list<std::string_view> audio_types) {
    FakeClientEvent read;
    try {
        read.json = Json::parse(data);
    } catch (const std::exception&) {
        read.json = Json{{"unparsed", data}};
    }
    const Json& event = read.json;
    if (event.is_object() && event.contains("type") && event["type"].is_string()) {
        read.type = event["type"].get<std::string>();
    }
    const bool carries_audio =
        std::find(audio_types.begin(), audio_types.end(), std::string_view(read.type)) != audio_types.end();
    if (carries_audio && event.contains("audio") && event["audio"].is_string()) {
        read.audio = base64_decode(event["audio"].get<std::string>());
    }
    return read;
}

Json FakeHttpRequest::json() const {
    try {
        return Json::parse(body);
    } catch (const std::exception&) {
        throw std::runtime_error("the request body is no JSON: " + body);
    }
}

namespace {

// The value of `key="..."` (or an unquoted value) in a header's parameters.
std::optional<std::string> header_parameter(std::string_view header, std::string_view key) {
    std::size_t at = 0;
    while ((at = header.find(key, at)) != std::string_view::npos) {
        // A hit counts only at the start of a parameter. In `filename="a.wav"; name="file"` the
        // search for "name" first lands inside "filename", where an 'e' stands before it, and
        // moves on.
        const bool starts = at == 0 || header[at - 1] == ';' || header[at - 1] == ' ';
        const std::size_t eq = at + key.size();
        if (!starts || eq >= header.size() || header[eq] != '=') {
            at = eq;
            continue;
        }
        std::string_view rest = header.substr(eq + 1);
        if (!rest.empty() && rest.front() == '"') {
            const auto close = rest.find('"', 1);
            // A quoted value that is never closed counts as absent.
            if (close == std::string_view::npos) return std::nullopt;
            return std::string(rest.substr(1, close - 1));
        }
        return std::string(rest.substr(0, rest.find(';')));
    }
    return std::nullopt;
}

}  // namespace

// Walks from boundary to boundary with `at` on the start of a delimiter at the top of each round,
// and returns at the closing "--boundary--". Text before the first boundary is skipped; a
// malformed body throws std::runtime_error.
std::vector<FakeMultipartPart> FakeHttpRequest::multipart() const {
    const std::string type = header("Content-Type").value_or("");
    if (type.rfind("multipart/form-data", 0) != 0) throw std::runtime_error("the request body is not multipart: " + type);
    const auto boundary = header_parameter(type, "boundary");
    if (!boundary || boundary->empty()) throw std::runtime_error("the multipart body has no boundary");
    const std::string delimiter = "--" + *boundary;
    std::vector<FakeMultipartPart> parts;
    std::size_t at = body.find(delimiter);
    if (at == std::string::npos) throw std::runtime_error("the multipart body has no first boundary");
    for (;;) {
        at += delimiter.size();
        // After a delimiter come either "--", which ends the body, or a line break, which opens
        // another part.
        if (body.compare(at, 2, "--") == 0) return parts;
        if (body.compare(at, 2, "\r\n") != 0) throw std::runtime_error("malformed multipart boundary line");
        at += 2;
        const auto headers_end = body.find("\r\n\r\n", at);
        if (headers_end == std::string::npos) throw std::runtime_error("multipart part without a header end");
        FakeMultipartPart part;
        // A view into the body, read line by line; the loop shortens it without copying.
        std::string_view headers(body.data() + at, headers_end - at);
        while (!headers.empty()) {
            const auto eol = headers.find("\r\n");
            const std::string_view line = headers.substr(0, eol);
            const auto colon = line.find(':');
            if (colon != std::string_view::npos) {
                const std::string_view name = line.substr(0, colon);
                std::string_view value = line.substr(colon + 1);
                while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
                if (same_name(name, "Content-Disposition")) {
                    part.name = header_parameter(value, "name").value_or("");
                    // Stays empty for a plain form field, and that is how a file is told from a
                    // field later.
                    part.file_name = header_parameter(value, "filename");
                } else if (same_name(name, "Content-Type")) {
                    part.content_type = std::string(value);
                }
            }
            if (eol == std::string_view::npos) break;
            headers.remove_prefix(eol + 2);
        }
        const std::size_t content = headers_end + 4;
        // The line break before a delimiter belongs to the delimiter, so the search includes it
        // and the part's body ends without it. An empty part matches right at `content`.
        const auto next = body.find("\r\n" + delimiter, content);
        if (next == std::string::npos) throw std::runtime_error("multipart part without a closing boundary");
        part.body = body.substr(content, next - content);
        parts.push_back(std::move(part));
        // Skips that line break so that `at` points to the delimiter again, as the top of the loop
        // expects.
        at = next + 2;
    }
}

FakeHttpReply FakeHttpReply::transcription(const std::string& text) {
    FakeHttpReply reply = json(Json{{"text", text}});
    // Marks the body as one the fake shaped itself, which lets `serve` record it as a service
    // message.
    reply.service_shaped = true;
    return reply;
}

// Without piece sizes the audio goes out as one plain body; with them it is streamed in chunks
// whose sizes repeat in turn. 4800 bytes with {1000} give four chunks of 1000 and one of 800.
FakeHttpReply FakeHttpReply::speech(const std::string& pcm, const std::vector<std::size_t>& piece_sizes) {
    FakeHttpReply reply;
    reply.content_type = "application/octet-stream";
    if (piece_sizes.empty() || pcm.empty()) {
        reply.body = pcm;
        return reply;
    }
    std::size_t at = 0;
    for (std::size_t i = 0; at < pcm.size(); ++i) {
        // A size of zero is raised to one byte, otherwise `at` would not advance and the loop
        // would not end.
        const std::size_t size = std::max<std::size_t>(1, piece_sizes[i % piece_sizes.size()]);
        reply.chunks.push_back(pcm.substr(at, size));
        at += size;
    }
    return reply;
}

// 2400 samples at 24 kHz are 100 ms and 4800 bytes. At 440 Hz that is exactly 44 periods, so
// copies played one after another join without a jump.
std::string FakeOpenAIServer::default_speech() {
    std::string out(2400 * 2, '\0');
    for (std::size_t i = 0; i < 2400; ++i) {
        const auto v = static_cast<std::int16_t>(std::lround(6000.0 * std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i) / 24000.0)));
        out[2 * i] = static_cast<char>(static_cast<std::uint16_t>(v) & 0xff);
        out[2 * i + 1] = static_cast<char>((static_cast<std::uint16_t>(v) >> 8) & 0xff);
    }
    return out;
}

FakeHttpReply FakeHttpReply::json(const Json& body, int status) {
    FakeHttpReply reply;
    reply.status = status;
    reply.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
    return reply;
}

FakeHttpReply FakeHttpReply::text_response(const std::string& text, const std::string& model) {
    // A rough token count of spaces plus one: "Fake translation." gives 2 output tokens and a
    // total of 22. Empty text counts as 1.
    const auto words = static_cast<int>(std::count(text.begin(), text.end(), ' ') + 1);
    FakeHttpReply reply =
        json(Json{{"id", "resp_fake"},
                  {"object", "response"},
                  {"created_at", 1766000000},
                  {"completed_at", 1766000001},
                  {"status", "completed"},
                  {"error", nullptr},
                  {"incomplete_details", nullptr},
                  {"access_programs", nullptr},
                  {"instructions", nullptr},
                  {"metadata", Json::object()},
                  {"model", model},
                  {"output", Json::array({Json{{"id", "msg_fake"},
                                               {"type", "message"},
                                               {"role", "assistant"},
                                               {"status", "completed"},
                                               {"content", Json::array({Json{{"type", "output_text"},
                                                                             {"text", text},
                                                                             {"annotations", Json::array()}}})}}})},
                  {"parallel_tool_calls", true},
                  {"temperature", 1.0},
                  {"top_p", 1.0},
                  {"tool_choice", "auto"},
                  {"tools", Json::array()},
                  {"text", {{"format", {{"type", "text"}}}}},
                  {"usage",
                   {{"input_tokens", 20},
                    {"input_tokens_details", {{"cached_tokens", 0}, {"cache_write_tokens", 0}}},
                    {"output_tokens", words},
                    {"output_tokens_details", {{"reasoning_tokens", 0}}},
                    {"total_tokens", 20 + words}}}});
    reply.service_shaped = true;
    return reply;
}

FakeHttpReply FakeHttpReply::error(int status, const std::string& message, const std::string& type,
                                   const std::optional<std::string>& code) {
    return json(Json{{"error",
                      {{"message", message},
                       {"type", type},
                       {"param", nullptr},
                       {"code", code ? Json(*code) : Json(nullptr)}}}},
                status);
}

// Events without a type, such as those kept as "unparsed", match nothing.
std::size_t FakeRealtimeRecord::count(std::string_view type) const {
    std::size_t n = 0;
    for (const auto& e : events) {
        if (e.is_object() && e.contains("type") && e["type"] == type) ++n;
    }
    return n;
}

// Maps a language to one of 16 tones from 300 to 1050 Hz, so a test can tell from the audio which
// language was set. "de" sums to 3201, remainder 1, hence 350 Hz; "fr" sums to 3276, remainder 12,
// hence 900 Hz. No language gives 300 Hz, and two languages may share a tone.
double FakeOpenAIServer::tone_frequency(std::string_view language) {
    unsigned sum = 0;
    for (unsigned char c : language) sum = sum * 31 + c;
    return 300.0 + 50.0 * static_cast<double>(sum % 16);
}

// One live realtime socket as the test's actions reach it: type-erased over plain and TLS streams.
struct LiveRealtime {
    // These three touch the connection's queue without a lock, so they may be called only on the
    // loop's thread; `on_live` sees to that.
    std::function<void(std::string, bool)> send;  // data, binary
    std::function<void(std::uint16_t)> close;
    std::function<void()> drop;
};

struct FakeOpenAIServer::Impl {
    FakeOpenAIOptions options;
    // Recursive because `wait_until` runs the test's predicate with the lock held, and the
    // predicate may call accessors that lock again. std::condition_variable accepts only a
    // std::mutex lock, hence the `_any` variant.
    mutable std::recursive_mutex mutex;
    mutable std::condition_variable_any changed;
    // Keyed by method and path, the path without "/v1".
    std::map<std::pair<std::string, std::string>, FakeHttpHandler> handlers;
    // Keyed by path alone, so a queued reply answers whatever method comes next on that path.
    std::map<std::string, std::deque<FakeHttpReply>> queued;
    std::vector<FakeHttpRequest> requests;
    FakeRealtimeScript script;
    FakeTranscriptionOptions transcription;
    std::vector<FakeRealtimeRecord> sessions;
    // Runs parallel to `sessions`: the same index names the same socket. The entry is null until
    // the socket is open and again after it has ended.
    std::vector<std::shared_ptr<LiveRealtime>> live;
    // Actions a test asked for on a socket whose opening the fake has not finished yet (the client
    // may see the handshake's answer before the fake's side goes on): they run once it has.
    std::map<std::size_t, std::vector<std::function<void(LiveRealtime&)>>> awaiting_open;

    // Runs `action` on the live socket `index` on the fake's loop, once it is open; nothing for
    // one that has ended or never opened.
    void on_live(std::size_t index, std::function<void(LiveRealtime&)> action) {
        net::post(ioc, [this, index, action = std::move(action)]() mutable {
            std::shared_ptr<LiveRealtime> handle;
            {
                std::lock_guard lock(mutex);
                if (index >= live.size()) return;
                handle = live[index];
                if (!handle) {
                    // A null handle means either not open yet or already over; only the first case
                    // keeps the action for later.
                    if (!sessions[index].ended) awaiting_open[index].push_back(std::move(action));
                    return;
                }
            }
            // Runs after the lock is released; the shared_ptr keeps the handle alive even if the
            // entry is cleared meanwhile.
            action(*handle);
        });
    }
    // Called on the loop once socket `index` is open and has sent what the service sends first.
    void run_awaiting_open(std::size_t index, LiveRealtime& handle) {
        // The actions are moved out under the lock and run without it, in the order they were
        // asked for. Later actions find the live handle and run directly, so they cannot overtake
        // these.
        std::vector<std::function<void(LiveRealtime&)>> actions;
        {
            std::lock_guard lock(mutex);
            if (const auto it = awaiting_open.find(index); it != awaiting_open.end()) {
                actions = std::move(it->second);
                awaiting_open.erase(it);
            }
        }
        for (auto& action : actions) action(handle);
    }

    // Declared before the io_context: connections that die with it still use the TLS context.
    std::optional<ssl::context> tls;
    net::io_context ioc;
    tcp::acceptor acceptor{ioc};
    std::uint16_t port = 0;
    std::thread thread;

    void notify() { changed.notify_all(); }

    template <typename F>
    auto locked(F&& f) const {
        // The result is returned by value, so nothing refers to the guarded data once the lock is
        // gone.
        std::lock_guard lock(mutex);
        return f();
    }

    // Checks the key first, then takes a queued reply, then looks for a handler, and answers 404
    // last. A request with a wrong key therefore uses up no queued reply.
    FakeHttpReply reply_for(const FakeHttpRequest& request) {
        std::unique_lock lock(mutex);
        const auto auth = request.header("Authorization").value_or("");
        if (auth != "Bearer " + options.api_key) {
            const std::string presented = auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : auth;
            return FakeHttpReply::json(invalid_key_body(presented), 401);
        }
        if (auto q = queued.find(request.path); q != queued.end() && !q->second.empty()) {
            FakeHttpReply reply = std::move(q->second.front());
            q->second.pop_front();
            return reply;
        }
        const auto h = handlers.find({request.method, request.path});
        if (h == handlers.end()) return FakeHttpReply::error(404, "Unknown path " + request.path, "invalid_request_error");
        // The handler is copied and called without the lock, so a slow one does not block the
        // accessors, and `on` may replace the entry while it runs.
        FakeHttpHandler handler = h->second;
        lock.unlock();
        return handler(request);
    }

    template <typename Stream>
    awaitable<void> serve(Stream stream) {
        // Lives across the requests of a kept-alive connection, because a read may already have
        // taken in bytes of the next request.
        beast::flat_buffer buffer;
        for (;;) {
            // A Beast parser reads one message only, so each round needs a new one. The limit is
            // raised to 256 MiB because the default for requests is 1 MB, too small for larger
            // audio uploads.
            http::request_parser<http::string_body> parser;
            parser.body_limit(256 * 1024 * 1024);
            beast::error_code ec;
            co_await http::async_read(stream, buffer, parser, net::redirect_error(use_awaitable, ec));
            if (ec) co_return;
            auto req = parser.release();
            if (websocket::is_upgrade(req)) {
                // The websocket code takes over the stream, so this loop must not touch it again.
                co_await serve_realtime(std::move(stream), std::move(req));
                co_return;
            }
            FakeHttpRequest recorded;
            recorded.method = std::string(req.method_string());
            recorded.target = std::string(req.target());
            std::string path = recorded.target.substr(0, recorded.target.find('?'));
            // "/v1/responses?x=1" becomes "/responses", the form in which handlers and queued
            // replies are stored. `target` keeps the full text.
            recorded.path = path.rfind("/v1", 0) == 0 ? path.substr(3) : path;
            for (const auto& field : req) recorded.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
            recorded.body = req.body();
            {
                // Recorded before the key is checked and before the reply is made, so refused
                // requests count too, and a test can wait for a request whose reply is still
                // delayed or stalled.
                std::lock_guard lock(mutex);
                requests.push_back(recorded);
            }
            notify();
            const std::string channel = fake_wire_recording() ? http_channel(recorded.path) : std::string();
            if (!channel.empty()) record_request_body(channel, recorded);
            FakeHttpReply reply = reply_for(recorded);
            // Only successful replies that the fake shaped itself are recorded; a reply a test
            // composed without that mark is not.
            if (!channel.empty() && reply.service_shaped && reply.status < 300) {
                try {
                    record_wire(channel, "service", Json::parse(reply.body));
                } catch (const Json::exception&) {
                }
            }
            if (reply.delay.count() > 0) {
                // A timer on the loop and not a sleep: the single thread goes on serving other
                // connections meanwhile.
                net::steady_timer timer(co_await net::this_coro::executor, reply.delay);
                co_await timer.async_wait(net::redirect_error(use_awaitable, ec));
            }
            if (reply.stall) {
                co_await stall_forever();
                co_return;
            }
            if (reply.chunks.empty()) {
                http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
                res.set(http::field::content_type, reply.content_type);
                for (const auto& [n, v] : reply.headers) res.set(n, v);
                res.body() = reply.body;
                res.keep_alive(req.keep_alive());
                res.prepare_payload();
                co_await http::async_write(stream, res, net::redirect_error(use_awaitable, ec));
                // A plain reply has a known length, so the connection can take another request
                // when the client allows it.
                if (ec || !req.keep_alive()) break;
                continue;
            }
            // A streamed reply sends its header alone, then each chunk by itself, so the client
            // can see pieces arrive apart. It announces that the connection closes afterwards.
            http::response<http::empty_body> res{static_cast<http::status>(reply.status), req.version()};
            res.set(http::field::content_type, reply.content_type);
            for (const auto& [n, v] : reply.headers) res.set(n, v);
            res.chunked(true);
            res.keep_alive(false);
            http::response_serializer<http::empty_body> sr{res};
            co_await http::async_write_header(stream, sr, net::redirect_error(use_awaitable, ec));
            if (ec) co_return;
            if (!co_await send_chunks(stream, reply)) co_return;
            if (reply.stall_after_chunks) {
                co_await stall_forever();
                co_return;
            }
            // The empty last chunk tells the client the body is complete. The cut and stall paths
            // leave before this, so there the body stays visibly unfinished.
            co_await net::async_write(stream, http::make_chunk_last(), net::redirect_error(use_awaitable, ec));
            break;
        }
        beast::error_code ignored;
        // Closes only the sending side: the client reads what is left and then sees the end.
        beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_send, ignored);
    }

    // Sends the chunks of a streamed reply, holding or cutting where the reply says; false when the
    // connection is gone (or was cut on purpose) and nothing more may be written.
    template <typename Stream>
    awaitable<bool> send_chunks(Stream& stream, const FakeHttpReply& reply) {
        beast::error_code ec;
        for (std::size_t i = 0; i < reply.chunks.size(); ++i) {
            // The number counts the chunks sent before the cut: with 2, chunks 0 and 1 go out and
            // the socket closes in place of the third. Cutting is checked before holding, so it
            // wins when both name the same chunk.
            if (reply.cut_after_chunks && i == *reply.cut_after_chunks) {
                beast::get_lowest_layer(stream).socket().close(ec);
                co_return false;
            }
            // Waits before chunk `i` until the test opens the gate; without a gate the hold is
            // ignored.
            if (reply.hold_after_chunks && i == *reply.hold_after_chunks && reply.gate) co_await wait_for_gate(*reply.gate);
            if (reply.chunk_delay.count() > 0) {
                net::steady_timer timer(co_await net::this_coro::executor, reply.chunk_delay);
                co_await timer.async_wait(net::redirect_error(use_awaitable, ec));
            }
            co_await net::async_write(stream, http::make_chunk(net::buffer(reply.chunks[i])), net::redirect_error(use_awaitable, ec));
            if (ec) co_return false;
        }
        // A count equal to or above the number of chunks does not come up inside the loop. Here it
        // cuts after the last chunk but before the end marker.
        if (reply.cut_after_chunks && *reply.cut_after_chunks >= reply.chunks.size()) {
            beast::get_lowest_layer(stream).socket().close(ec);
            co_return false;
        }
        // In the same way, a hold past the last chunk delays only the end marker.
        if (reply.hold_after_chunks && *reply.hold_after_chunks >= reply.chunks.size() && reply.gate) {
            co_await wait_for_gate(*reply.gate);
        }
        co_return true;
    }

    awaitable<void> wait_for_gate(const FakeReleaseGate& gate) {
        // The server's thread serves every connection and must not block on the gate, so it looks again
        // every 2 ms.
        beast::error_code ec;
        while (!gate.released()) {
            net::steady_timer timer(co_await net::this_coro::executor, std::chrono::milliseconds(2));
            co_await timer.async_wait(net::redirect_error(use_awaitable, ec));
            if (ec) co_return;
        }
    }


    awaitable<void> stall_forever() {
        // Ends only when the server stops (the pending wait is then destroyed with its socket).
        net::steady_timer timer(co_await net::this_coro::executor, std::chrono::hours(24));
        beast::error_code ec;
        co_await timer.async_wait(net::redirect_error(use_awaitable, ec));
    }

    template <typename Stream>
    awaitable<void> serve_realtime(Stream stream, http::request<http::string_body> req);

    struct SocketRoute {
        std::string path;
        std::string query_key;
        FakeSocketFactory factory;
    };
    std::vector<SocketRoute> socket_routes;

    std::optional<FakeSocketFactory> socket_route(const std::string& target) {
        // Finds the factory for a target, without "/v1" and its query. The first match wins, and
        // `on_socket` puts new routes in front, so the latest registration takes precedence. The
        // factory is returned as a copy that is called without the lock.
        std::lock_guard lock(mutex);
        std::string path = target.substr(0, target.find('?'));
        if (path.rfind("/v1", 0) == 0) path = path.substr(3);
        const bool has_query = target.find('?') != std::string::npos;
        for (const auto& route : socket_routes) {
            if (route.path != path) continue;
            // The key must follow '?' or '&' directly and be followed by '=', so "?xmodel=1" does
            // not satisfy a route that asks for "model".
            if (!route.query_key.empty() &&
                (!has_query || (target.find("?" + route.query_key + "=") == std::string::npos &&
                                target.find("&" + route.query_key + "=") == std::string::npos))) {
                continue;
            }
            return route.factory;
        }
        return std::nullopt;
    }

    template <typename Stream>
    awaitable<void> serve_socket(Stream stream, http::request<http::string_body> req, FakeSocketFactory factory);

    // Each accepted socket gets a detached coroutine, so a stalled connection does not keep others
    // from being accepted.
    awaitable<void> accept_loop() {
        for (;;) {
            beast::error_code ec;
            tcp::socket socket = co_await acceptor.async_accept(net::redirect_error(use_awaitable, ec));
            if (ec) {
                // A closed acceptor ends the loop; another accept error skips that one attempt.
                if (ec == net::error::operation_aborted || !acceptor.is_open()) co_return;
                continue;
            }
            // The service answers at once; its small events must not wait for acknowledgements.
            socket.set_option(tcp::no_delay(true), ec);
            auto* self = this;
            if (tls) {
                net::co_spawn(
                    ioc,
                    [self, s = std::move(socket)]() mutable -> awaitable<void> {
                        beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(s)), *self->tls);
                        beast::error_code hec;
                        co_await stream.async_handshake(ssl::stream_base::server, net::redirect_error(use_awaitable, hec));
                        // A client that fails the TLS handshake ends only its own coroutine.
                        if (hec) co_return;
                        co_await self->serve(std::move(stream));
                    },
                    net::detached);
            } else {
                net::co_spawn(
                    ioc,
                    [self, s = std::move(socket)]() mutable -> awaitable<void> {
                        co_await self->serve(beast::tcp_stream(std::move(s)));
                    },
                    net::detached);
            }
        }
    }
};

namespace {

// The default answer to one append: a transcript piece each way and a tone burst as long as the
// appended audio, continuous in phase across appends.
struct ToneState {
    // Carried from one append to the next, so that two bursts join without a click.
    double phase = 0.0;
};

// Fills `samples` samples at 24 kHz, starting at the stored phase and leaving it where the next
// burst must begin. 240 samples at 300 Hz are exactly 3 periods.
std::string tone_burst(ToneState& state, double frequency, std::size_t samples) {
    std::string out(samples * 2, '\0');
    const double step = 2.0 * M_PI * frequency / 24000.0;
    for (std::size_t i = 0; i < samples; ++i) {
        const auto v = static_cast<std::int16_t>(std::lround(8000.0 * std::sin(state.phase)));
        state.phase += step;
        out[2 * i] = static_cast<char>(static_cast<std::uint16_t>(v) & 0xff);
        out[2 * i + 1] = static_cast<char>((static_cast<std::uint16_t>(v) >> 8) & 0xff);
    }
    // Dropping whole turns does not change the sine and keeps the number small, so precision does
    // not fade over a long session.
    state.phase = std::fmod(state.phase, 2.0 * M_PI);
    return out;
}

std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

// Serves a socket whose behaviour comes from a registered factory. After the key check it builds
// the peer, accepts the handshake, passes each text message to the peer and reports the end once.
// Whatever the peer sends goes through one queue and one writer.
template <typename Stream>
awaitable<void> FakeOpenAIServer::Impl::serve_socket(Stream stream, http::request<http::string_body> req,
                                                      FakeSocketFactory factory) {
    FakeHttpRequest handshake;
    handshake.method = std::string(req.method_string());
    handshake.target = std::string(req.target());
    const std::string path = handshake.target.substr(0, handshake.target.find('?'));
    handshake.path = path.rfind("/v1", 0) == 0 ? path.substr(3) : path;
    for (const auto& field : req) handshake.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    beast::error_code ec;
    const std::string auth = handshake.header("Authorization").value_or("");
    // Checked before the factory is called, so a refused handshake creates no peer and leaves no
    // session record with it.
    if (auth != "Bearer " + options.api_key) {
        http::response<http::string_body> res{http::status::unauthorized, req.version()};
        res.set(http::field::content_type, "application/json");
        res.body() = invalid_key_body(auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : auth).dump();
        res.keep_alive(false);
        res.prepare_payload();
        co_await http::async_write(stream, res, net::redirect_error(use_awaitable, ec));
        co_return;
    }
    // Frames, close frames and cuts leave in the order the peer asked for them, one write at a time.
    struct Out {
        std::string text;
        std::optional<std::uint16_t> close_code;
        bool drop = false;
    };
    struct Conn {
        websocket::stream<Stream> ws;
        std::deque<Out> out;
        // Beast allows one write at a time on a websocket; this flag keeps a second writer from
        // starting.
        bool writing = false;
        // Set once the accept or the read has failed; from then on nothing is queued or written.
        bool gone = false;
        explicit Conn(Stream&& s) : ws(std::move(s)) {}
    };
    auto conn = std::make_shared<Conn>(std::move(stream));
    auto* self = this;
    // Outputs hold the connection weakly: a peer's output that outlives the socket (or the server)
    // keeps no socket alive after its event loop is gone.
    // Writes what is queued, one frame at a time; only on the loop's thread.
    auto kick = [self](const std::shared_ptr<Conn>& conn) {
        if (conn->writing || conn->gone || conn->out.empty()) return;
        conn->writing = true;
        net::co_spawn(
            self->ioc,
            [conn]() -> awaitable<void> {
                // Frames queued while a write is pending are picked up by this same loop, so their
                // order is kept without starting another writer.
                while (!conn->out.empty() && !conn->gone) {
                    Out next = std::move(conn->out.front());
                    conn->out.pop_front();
                    beast::error_code wec;
                    if (next.drop) {
                        // Closes the TCP socket under the websocket, so the client sees the
                        // connection break without a close frame.
                        beast::get_lowest_layer(conn->ws).socket().close(wec);
                        break;
                    }
                    if (next.close_code) {
                        co_await conn->ws.async_close(websocket::close_reason(*next.close_code),
                                                      net::redirect_error(use_awaitable, wec));
                        break;
                    }
                    conn->ws.text(true);
                    co_await conn->ws.async_write(net::buffer(next.text), net::redirect_error(use_awaitable, wec));
                    if (wec) break;
                }
                conn->writing = false;
            },
            net::detached);
    };
    // Outputs hold the connection weakly: a peer's output that outlives the socket (or the server)
    // keeps no socket alive after its event loop is gone.
    auto push = [self, kick, weak = std::weak_ptr<Conn>(conn)](Out item) {
        // The outputs may be called from the test's thread, while the queue belongs to the loop,
        // so each item is posted there. If the connection has gone by then, the item is dropped.
        net::post(self->ioc, [kick, weak, item = std::move(item)]() mutable {
            auto conn = weak.lock();
            if (!conn || conn->gone) return;
            conn->out.push_back(std::move(item));
            kick(conn);
        });
    };
    FakeSocketOutput output;
    output.send = [push](std::string text) { push(Out{std::move(text), std::nullopt, false}); };
    output.close = [push](std::uint16_t code) { push(Out{{}, code, false}); };
    output.drop = [push]() { push(Out{{}, std::nullopt, true}); };
    conn->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    // The peer exists (and has recorded the handshake) before the client learns that the socket is
    // open; what it sends meanwhile waits for the accept.
    std::shared_ptr<FakeSocketPeer> peer = factory(handshake, output);
    // Pretends that a write is in progress, so frames the peer queued in the factory, such as
    // "session.created", stay in the queue during the accept. The `kick` below sends them once the
    // socket is open.
    conn->writing = true;
    co_await conn->ws.async_accept(req, net::redirect_error(use_awaitable, ec));
    conn->writing = false;
    if (ec) {
        conn->gone = true;
        // The peer already exists and has its record, so it must hear of the end even though the
        // socket never opened.
        if (peer) peer->on_end();
        co_return;
    }
    kick(conn);
    beast::flat_buffer buffer;
    for (;;) {
        buffer.clear();
        co_await conn->ws.async_read(buffer, net::redirect_error(use_awaitable, ec));
        if (ec) break;
        // Binary messages are read and ignored. A factory may return no peer, which leaves a
        // socket that accepts everything and answers nothing.
        if (peer && conn->ws.got_text()) peer->on_text(beast::buffers_to_string(buffer.data()));
    }
    conn->gone = true;
    if (peer) peer->on_end();
}

// Serves translation and transcription sockets. It records the handshake, refuses or accepts it,
// publishes a live handle for the test's actions and then answers client events until the read
// fails. Registered routes come first, and those sockets do not appear in `sessions`.
template <typename Stream>
awaitable<void> FakeOpenAIServer::Impl::serve_realtime(Stream stream, http::request<http::string_body> req) {
    if (auto factory = socket_route(std::string(req.target()))) {
        co_await serve_socket(std::move(stream), std::move(req), std::move(*factory));
        co_return;
    }
    FakeRealtimeScript sc;
    std::size_t index = 0;
    const bool transcribing = std::string(req.target()).substr(0, std::string(req.target()).find('?')) == "/v1/realtime" &&
                              query_value(std::string(req.target()), "intent") == "transcription";
    std::shared_ptr<FakeTranscriptionSocket> transcriber;
    {
        std::lock_guard lock(mutex);
        // Copied when the socket arrives, so a script set later affects only later sockets.
        sc = script;
        if (transcribing) {
            transcriber = std::make_shared<FakeTranscriptionSocket>(transcription);
            // On a transcription socket the refusal comes from the transcription options, and the
            // script's own one is overridden, even when the options name none.
            sc.refuse_status = transcription.refuse_status;
        }
        FakeRealtimeRecord record;
        record.target = std::string(req.target());
        record.model = query_value(record.target, "model");
        for (const auto& field : req) record.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        // The index is taken and both vectors grow under one lock, so `sessions` and `live` stay
        // parallel when sockets arrive together.
        index = sessions.size();
        sessions.push_back(std::move(record));
        live.push_back(nullptr);
    }
    const std::string path = std::string(req.target()).substr(0, std::string(req.target()).find('?'));
    const std::string auth(req[http::field::authorization]);
    int refuse = 0;
    Json refusal_body;
    // A wrong key comes before an unknown path, and both before a refusal the test asked for.
    if (auth != "Bearer " + options.api_key) {
        refuse = 401;
        refusal_body = invalid_key_body(auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : auth);
    } else if (path != "/v1/realtime/translations" && !transcriber) {
        refuse = 404;
        refusal_body = Json{{"error", {{"message", "Unknown path"}, {"type", "invalid_request_error"}}}};
    } else if (sc.refuse_status) {
        refuse = *sc.refuse_status;
        refusal_body = Json{{"error", {{"message", "Handshake refused by the test"}, {"type", "server_error"}}}};
    }
    beast::error_code ec;
    if (refuse != 0) {
        {
            std::lock_guard lock(mutex);
            // A refused handshake keeps its record and its index, marked as ended, so that actions
            // aimed at it are dropped and not stored.
            sessions[index].refused = true;
            sessions[index].ended = true;
        }
        notify();
        http::response<http::string_body> res{static_cast<http::status>(refuse), req.version()};
        res.set(http::field::content_type, "application/json");
        res.body() = dump(refusal_body);
        res.keep_alive(false);
        res.prepare_payload();
        co_await http::async_write(stream, res, net::redirect_error(use_awaitable, ec));
        co_return;
    }

    // Outgoing frames, close requests and cuts wait in one queue, so neither a close nor a cut
    // overtakes the frames a test queued before it.
    struct Outgoing {
        std::string data;
        bool binary = false;
        std::optional<std::uint16_t> close_code;
        bool drop = false;
    };
    struct Conn {
        websocket::stream<Stream> ws;
        std::deque<Outgoing> out;
        bool writing = false;
        bool gone = false;
        explicit Conn(Stream&& s) : ws(std::move(s)) {}
    };
    auto conn = std::make_shared<Conn>(std::move(stream));
    auto* self = this;
    // Starts a writer coroutine unless one is running. It does so without a lock, which holds only
    // because each caller is on the loop's thread.
    const auto start_writer = [self, conn]() {
        if (conn->writing || conn->gone || conn->out.empty()) return;
        conn->writing = true;
        net::co_spawn(
            self->ioc,
            [conn]() -> awaitable<void> {
                while (!conn->out.empty() && !conn->gone) {
                    Outgoing next = std::move(conn->out.front());
                    conn->out.pop_front();
                    beast::error_code wec;
                    if (next.drop) {
                        beast::get_lowest_layer(conn->ws).socket().close(wec);
                        // Nothing may follow a cut or a close, so the frames queued behind it are
                        // thrown away.
                        conn->out.clear();
                        break;
                    }
                    if (next.close_code) {
                        co_await conn->ws.async_close(websocket::close_reason(*next.close_code),
                                                      net::redirect_error(use_awaitable, wec));
                        conn->out.clear();
                        break;
                    }
                    conn->ws.binary(next.binary);
                    co_await conn->ws.async_write(net::buffer(next.data), net::redirect_error(use_awaitable, wec));
                    if (wec) break;
                }
                conn->writing = false;
            },
            net::detached);
    };
    auto enqueue = [conn, start_writer](std::string data, bool binary) {
        conn->out.push_back(Outgoing{std::move(data), binary, std::nullopt});
        start_writer();
    };
    auto handle = std::make_shared<LiveRealtime>();
    handle->send = enqueue;
    handle->close = [conn, start_writer](std::uint16_t code) {
        conn->out.push_back(Outgoing{{}, false, code});
        start_writer();
    };
    handle->drop = [conn, start_writer]() {
        conn->out.push_back(Outgoing{{}, false, std::nullopt, true});
        start_writer();
    };

    // A client message above this size makes the read fail, which ends the session.
    conn->ws.read_message_max(sc.max_message_bytes);
    conn->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    co_await conn->ws.async_accept(req, net::redirect_error(use_awaitable, ec));
    if (ec) {
        std::lock_guard lock(mutex);
        sessions[index].ended = true;
        notify();
        co_return;
    }
    {
        std::lock_guard lock(mutex);
        // From here on the test's actions reach the socket directly. No suspension lies between
        // this and `run_awaiting_open`, so no posted action can slip in ahead of the stored ones.
        live[index] = handle;
    }
    notify();
    // The translation session as the service holds it: what "session.created" shows and each
    // "session.update" changes.
    Json session{{"id", "sess_fake"},
                 {"type", "translation"},
                 {"model", query_value(std::string(req.target()), "model")},
                 {"expires_at", 1766003600},
                 {"audio", {{"input", {{"transcription", nullptr}, {"noise_reduction", nullptr}}}, {"output", Json::object()}}}};
    FakeWireLog wire("translation");
    // Gives each translation answer its own id and records it before queueing it, so the log holds
    // exactly what is sent. Frames a test injects go through the handle and bypass this.
    const auto answer = [&wire, &enqueue](Json event) {
        event["event_id"] = fake_event_id();
        wire.service(event);
        enqueue(dump(event), false);
    };
    if (transcriber) {
        for (auto& m : transcriber->opened()) enqueue(std::move(m), false);
    } else {
        record_wire("translation.handshake", "client", Json{{"model", session["model"]}});
        if (sc.send_created) answer(Json{{"type", "session.created"}, {"session", session}});
    }
    // Placed after the opening event, so a frame the test asked for early still reaches the client
    // behind "session.created".
    run_awaiting_open(index, *handle);

    ToneState tone;
    std::string language;
    // The service sends source text only to a session that asked for it.
    bool source_transcription = false;
    beast::flat_buffer buffer;
    for (;;) {
        buffer.clear();
        co_await conn->ws.async_read(buffer, net::redirect_error(use_awaitable, ec));
        if (ec) break;
        const std::string data = beast::buffers_to_string(buffer.data());
        // The two kinds of socket name their audio event differently; only the matching name has
        // its audio decoded.
        FakeClientEvent read = transcriber ? read_client_event(data, {"input_audio_buffer.append"})
                                           : read_client_event(data, {"session.input_audio_buffer.append"});
        Json& event = read.json;
        const std::string& type = read.type;
        const std::optional<std::string>& decoded = read.audio;
        if (!transcriber) wire.client(event);
        if (type == "session.update" && !transcriber) {
            try {
                // Taken from this update alone: one that names no output language leaves it empty,
                // and the tone is then 300 Hz.
                language = event.at("session").at("audio").at("output").at("language").get<std::string>();
            } catch (const std::exception&) {
                language.clear();
            }
            if (event.contains("session") && event["session"].is_object() && event["session"].contains("audio") &&
                event["session"]["audio"].is_object()) {
                // Only "audio" is merged, so the model and the type stay as the handshake set
                // them. A null inside the patch removes that key.
                session["audio"].merge_patch(event["session"]["audio"]);
            }
            try {
                // Read from the merged session and not from the event, so an update that does not
                // mention transcription keeps the earlier choice. Asking a null or missing entry
                // for its model throws and counts as off.
                const Json& model = session.at("audio").at("input").at("transcription").at("model");
                source_transcription = model.is_string() && !model.get_ref<const std::string&>().empty();
            } catch (const Json::exception&) {
                source_transcription = false;
            }
        }
        // With records off, events and audio are not stored, so a long run does not grow in
        // memory; the answers stay the same.
        if (sc.keep_records) {
            std::lock_guard lock(mutex);
            auto& record = sessions[index];
            record.events.push_back(event);
            if (decoded) {
                record.audio += *decoded;
                record.append_sizes.push_back(decoded->size());
            }
            if (type == "session.update") record.output_language = language;
        }
        // Sent before the answers are made, so a waiting test may see an event recorded while its
        // answer is still to come.
        notify();
        if (transcriber) {
            for (auto& m : transcriber->on_event(event)) enqueue(std::move(m), false);
        } else if (type == "session.update" && sc.send_updated) {
            answer(Json{{"type", "session.updated"}, {"session", session}});
        } else if (type == "session.input_audio_buffer.append" && decoded && sc.reply_to_audio) {
            // Two bytes per sample: an append of 4800 bytes gets 2400 samples back, 100 ms for 100
            // ms. An append without a whole sample still gets its transcript, but no audio event.
            const std::size_t samples = decoded->size() / 2;
            if (source_transcription) answer(Json{{"type", "session.input_transcript.delta"}, {"delta", "speech "}});
            if (samples > 0) {
                answer(Json{{"type", "session.output_audio.delta"},
                            {"delta", base64_encode(tone_burst(tone, tone_frequency(language), samples))}});
            }
            answer(Json{{"type", "session.output_transcript.delta"}, {"delta", "translation(" + language + ") "}});
        } else if (type == "session.close" && sc.answer_close) {
            answer(Json{{"type", "session.closed"}});
            // The close waits in the same queue, so "session.closed" leaves before it.
            if (sc.close_after_closed) handle->close(1000);
        }
    }
    conn->gone = true;
    {
        std::lock_guard lock(mutex);
        sessions[index].ended = true;
        // Dropping the handle releases the connection it holds; later actions find null on an
        // ended session and do nothing.
        live[index] = nullptr;
    }
    notify();
}

FakeOpenAIServer::FakeOpenAIServer(FakeOpenAIOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    // TLS needs both files: naming only one makes `value()` throw std::bad_optional_access.
    if (impl_->options.certificate_file || impl_->options.private_key_file) {
        impl_->tls.emplace(ssl::context::tls_server);
        impl_->tls->use_certificate_chain_file(impl_->options.certificate_file.value());
        impl_->tls->use_private_key_file(impl_->options.private_key_file.value(), ssl::context::pem);
    }
    const tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), impl_->options.port);
    impl_->acceptor.open(endpoint.protocol());
    // Lets a new server bind a port whose earlier connections are still in TIME_WAIT.
    impl_->acceptor.set_option(net::socket_base::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    // Listening starts before the thread does, so a client that connects early waits in the
    // backlog and is not refused.
    impl_->acceptor.listen(net::socket_base::max_listen_connections);
    // Asks the socket and not the options, because port 0 lets the system choose a free one.
    impl_->port = impl_->acceptor.local_endpoint().port();

    // The handlers below are defaults; a test that calls `on` with the same method and path
    // replaces them.
    on("POST", "/responses", [](const FakeHttpRequest& request) {
        // The service names the model it was asked for.
        std::string model = "gpt-5.5";
        try {
            // A body that is no JSON object, or whose model is no string, throws here and keeps
            // the default name.
            model = request.json().value("model", model);
        } catch (const std::exception&) {
        }
        return FakeHttpReply::text_response("Fake translation.", model);
    });
    on("POST", "/audio/transcriptions",
       [](const FakeHttpRequest&) { return FakeHttpReply::transcription(DEFAULT_TRANSCRIPTION); });
    on("POST", "/audio/speech", [](const FakeHttpRequest&) { return FakeHttpReply::speech(default_speech(), {1000}); });
    speech_ = std::make_unique<FakeRealtimeSpeech>(*this);
    net::co_spawn(impl_->ioc, impl_->accept_loop(), net::detached);
    // Started last, when the handlers and the acceptor are in place. The lambda holds the raw
    // pointer, which stays valid because the destructor joins the thread before `impl_` goes.
    impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

FakeOpenAIServer::~FakeOpenAIServer() {
    net::post(impl_->ioc, [impl = impl_.get()] {
        beast::error_code ignored;
        impl->acceptor.close(ignored);
    });
    impl_->ioc.stop();
    // `stop` makes `run` return without waiting for open connections. After the join no other
    // thread touches the state, so the handles can be cleared without the lock.
    if (impl_->thread.joinable()) impl_->thread.join();
    // Suspended connections (stalled replies, open sockets) die with the io_context, after which
    // nothing may still hold one of their sockets.
    impl_->live.clear();
}

std::uint16_t FakeOpenAIServer::port() const { return impl_->port; }

std::string FakeOpenAIServer::base_url() const {
    return std::string(impl_->tls ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(impl_->port) + "/v1";
}

const std::string& FakeOpenAIServer::api_key() const { return impl_->options.api_key; }

FakeRealtimeSpeech& FakeOpenAIServer::realtime_speech() { return *speech_; }

void FakeOpenAIServer::on(const std::string& method, const std::string& path, FakeHttpHandler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->handlers[{method, path}] = std::move(handler);
}

void FakeOpenAIServer::on_socket(const std::string& path, const std::string& query_key, FakeSocketFactory factory) {
    std::lock_guard lock(impl_->mutex);
    // In front of the others, so a route registered later overrides an earlier one for the same
    // path.
    impl_->socket_routes.insert(impl_->socket_routes.begin(), Impl::SocketRoute{path, query_key, std::move(factory)});
}

// Replies on one path are used in the order they were queued, one per request. The path is given
// without "/v1".
void FakeOpenAIServer::enqueue_reply(const std::string& path, FakeHttpReply reply) {
    std::lock_guard lock(impl_->mutex);
    impl_->queued[path].push_back(std::move(reply));
}

std::vector<FakeHttpRequest> FakeOpenAIServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

std::size_t FakeOpenAIServer::request_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests.size();
}

void FakeOpenAIServer::set_realtime_script(FakeRealtimeScript script) {
    std::lock_guard lock(impl_->mutex);
    impl_->script = script;
}

void FakeOpenAIServer::set_transcription_options(FakeTranscriptionOptions options) {
    impl_->locked([&] { impl_->transcription = std::move(options); });
}

// Counts refused handshakes too, but not sockets that went to a registered route.
std::size_t FakeOpenAIServer::realtime_session_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->sessions.size();
}

// Returns a copy taken under the lock; an index not yet reached throws std::out_of_range.
FakeRealtimeRecord FakeOpenAIServer::realtime_session(std::size_t index) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->sessions.at(index);
}

void FakeOpenAIServer::realtime_send_text(std::size_t index, std::string text) {
    // Returns before the frame is sent, since the action only runs later on the loop. An index
    // that does not exist by then is ignored.
    impl_->on_live(index, [text = std::move(text)](LiveRealtime& live) mutable { live.send(std::move(text), false); });
}

void FakeOpenAIServer::realtime_send_binary(std::size_t index, std::string bytes) {
    impl_->on_live(index, [bytes = std::move(bytes)](LiveRealtime& live) mutable { live.send(std::move(bytes), true); });
}

void FakeOpenAIServer::realtime_close(std::size_t index, std::uint16_t code) {
    // Queued behind the frames already asked for, so they leave first.
    impl_->on_live(index, [code](LiveRealtime& live) { live.close(code); });
}

void FakeOpenAIServer::realtime_drop(std::size_t index) {
    impl_->on_live(index, [](LiveRealtime& live) { live.drop(); });
}

bool FakeOpenAIServer::wait_until(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    // The predicate is tested at once and again after each notification, always under the mutex.
    // False means that it was still false when the time ran out. Call it without holding the mutex
    // already, because waiting releases only one level of a recursive lock.
    return impl_->changed.wait_for(lock, timeout, predicate);
}

}  // namespace quorvel::testing
