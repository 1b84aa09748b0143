#pragma once

// A fake of the OpenAI API on 127.0.0.1 with an ephemeral port, speaking real HTTP/1.1 and
// WebSocket (optionally over TLS): POST /v1/responses, POST /v1/audio/transcriptions (multipart),
// POST /v1/audio/speech (a streamed PCM body), the realtime translation socket
// /v1/realtime/translations?model=… and the realtime transcription socket
// /v1/realtime?intent=transcription (fake_openai_transcription.hpp). Further operations join
// through `on`. Every request, handshake, event and appended piece of audio is recorded; tests wait
// for them through `wait_until`.
// Transport types stay in fake_openai_server.cpp, the one unit of it that compiles Beast.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "tests/support/fake_openai_transcription.hpp"

namespace quorvel::testing {

using FakeHeaders = std::vector<std::pair<std::string, std::string>>;
class FakeRealtimeSpeech;

std::optional<std::string> find_header(const FakeHeaders& headers, std::string_view name);

// One part of a multipart/form-data body.
struct FakeMultipartPart {
    std::string name;
    std::optional<std::string> file_name;
    std::optional<std::string> content_type;
    std::string body;
};

struct FakeHttpRequest {
    std::string method;
    std::string target;  // as sent: "/v1/responses"
    std::string path;    // below /v1, without the query: "/responses"
    FakeHeaders headers;
    std::string body;

    std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
    Json json() const;  // the body parsed; a test fails loudly on malformed JSON
    // The parts of a multipart/form-data body in order; a test fails loudly on another body.
    std::vector<FakeMultipartPart> multipart() const;
};

// Holds a streamed reply part-way until the test releases it.
class FakeReleaseGate {
public:
    void release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        opened_.notify_all();
    }
    bool released() const {
        std::lock_guard lock(mutex_);
        return released_;
    }
    // Blocks a handler thread until the test releases the gate.
    void wait() const {
        std::unique_lock lock(mutex_);
        opened_.wait(lock, [this] { return released_; });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable opened_;
    bool released_ = false;
};

struct FakeHttpReply {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
    FakeHeaders headers;
    // Wait this long before answering.
    std::chrono::milliseconds delay{0};
    // Never answer: the connection stays open until the client gives up or the server stops.
    bool stall = false;
    // When not empty, the body goes out as these chunks (chunked transfer), `chunk_delay` apart;
    // `stall_after_chunks` keeps the connection open without ending the body.
    std::vector<std::string> chunks;
    std::chrono::milliseconds chunk_delay{0};
    bool stall_after_chunks = false;
    // After this many chunks, wait until `gate` is released before sending the rest.
    std::optional<std::size_t> hold_after_chunks;
    std::shared_ptr<FakeReleaseGate> gate;
    // After this many chunks, cut the connection without ending the body.
    std::optional<std::size_t> cut_after_chunks;
    // Made by the builders below that answer as the service does (text_response, transcription):
    // such a body goes to the wire recording, a test's own body does not.
    bool service_shaped = false;

    static FakeHttpReply json(const Json& body, int status = 200);
    // A Responses answer whose only output text is `text`, with every field the service's Response has.
    static FakeHttpReply text_response(const std::string& text, const std::string& model = "gpt-5.5");
    // An OpenAI-style error body: {"error": {"message", "type", "param", "code"}}.
    // A transcription answer: {"text": text}.
    static FakeHttpReply transcription(const std::string& text);
    // A speech answer of raw PCM: streamed in pieces of the given sizes (repeated while bytes remain),
    // or as one plain body when no sizes are given; no bytes make an empty body.
    static FakeHttpReply speech(const std::string& pcm, const std::vector<std::size_t>& piece_sizes = {});
    static FakeHttpReply error(int status, const std::string& message, const std::string& type = "server_error",
                               const std::optional<std::string>& code = std::nullopt);
};

using FakeHttpHandler = std::function<FakeHttpReply(const FakeHttpRequest&)>;

// A fresh "event_id" for an event the fake sends: the service gives every event one.
std::string fake_event_id();

// How the realtime translation socket behaves; fixed per session when its handshake arrives.
struct FakeRealtimeScript {
    std::optional<int> refuse_status;  // answer the handshake with this HTTP status instead
    bool send_created = true;          // "session.created" once the socket is open
    bool send_updated = true;          // "session.updated" after each "session.update"
    bool answer_close = true;          // "session.closed" after "session.close"
    bool close_after_closed = false;   // and then end the socket with a close frame
    // For each append: a tone burst and its transcript piece, and a piece of source text when the
    // session asked for source transcription (audio.input.transcription.model), as the service does.
    bool reply_to_audio = true;
    // Off: client events are answered but not kept in the session's record (a benchmark's hours of
    // streamed audio would otherwise fill the fake's memory).
    bool keep_records = true;
    std::size_t max_message_bytes = 64 * 1024 * 1024;
};

// What one realtime session has seen so far (a copy).
struct FakeRealtimeRecord {
    std::string target;
    std::string model;  // the query's "model"
    FakeHeaders headers;
    std::vector<Json> events;  // client events in arrival order
    std::string audio;         // the decoded appended audio, concatenated
    std::vector<std::size_t> append_sizes;  // decoded bytes of each append
    std::optional<std::string> output_language;  // from the last "session.update"
    bool ended = false;        // the socket is gone
    bool refused = false;      // the handshake was refused

    std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
    std::size_t count(std::string_view type) const;
};

// One text message of a client's socket as the fake records it: its JSON (a message that is not JSON
// is kept as {"unparsed": text}), its "type" ("" when it has none), and the decoded "audio" of a
// message whose type is one of `audio_types`.
struct FakeClientEvent {
    Json json;
    std::string type;
    std::optional<std::string> audio;
};
FakeClientEvent read_client_event(const std::string& data, std::initializer_list<std::string_view> audio_types);

// A WebSocket endpoint whose behaviour lives outside this unit (no Beast needed there): it sees
// each text message of the client and the socket's end, and answers through its FakeSocketOutput.
class FakeSocketPeer {
public:
    virtual ~FakeSocketPeer() = default;
    virtual void on_text(const std::string& data) = 0;
    virtual void on_end() {}
};

// What a socket peer may do; every function may be called from any thread, and does nothing once
// the socket has ended.
struct FakeSocketOutput {
    std::function<void(std::string text)> send;
    std::function<void(std::uint16_t code)> close;  // a close frame
    std::function<void()> drop;                     // the TCP connection cut
};

// Makes the peer of one accepted socket, given its handshake (path below /v1, headers).
using FakeSocketFactory = std::function<std::shared_ptr<FakeSocketPeer>(const FakeHttpRequest& handshake,
                                                                        FakeSocketOutput output)>;

struct FakeOpenAIOptions {
    std::string api_key = "sk-fake-test-key-0123456789";
    // PEM files: when set, every connection is TLS (https and wss).
    std::optional<std::string> certificate_file;
    std::optional<std::string> private_key_file;
    std::uint16_t port = 0;  // 0: an ephemeral port
};

class FakeOpenAIServer {
public:
    explicit FakeOpenAIServer(FakeOpenAIOptions options = {});
    ~FakeOpenAIServer();
    FakeOpenAIServer(const FakeOpenAIServer&) = delete;
    FakeOpenAIServer& operator=(const FakeOpenAIServer&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:<port>/v1", or "https://localhost:<port>/v1" with TLS.
    std::string base_url() const;
    const std::string& api_key() const;

    // The handler of one method and path below /v1 (replaces an earlier one). Until replaced,
    // POST /responses answers with a fixed text, POST /audio/transcriptions with
    // DEFAULT_TRANSCRIPTION and POST /audio/speech with default_speech() in pieces of 1000 bytes.
    void on(const std::string& method, const std::string& path, FakeHttpHandler handler);
    // Replies for the next requests to `path`, each used once, before the handler.
    void enqueue_reply(const std::string& path, FakeHttpReply reply);

    std::vector<FakeHttpRequest> requests() const;
    std::size_t request_count() const;

    // WebSocket handshakes to `path` below /v1 whose query has the key `query_key` go to peers the
    // factory makes (after the key check, which refuses with 401 as the service does). A later
    // route for the same handshakes takes them over from an earlier one.
    void on_socket(const std::string& path, const std::string& query_key, FakeSocketFactory factory);

    // Realtime translation sockets.
    void set_realtime_script(FakeRealtimeScript script);
    std::size_t realtime_session_count() const;
    FakeRealtimeRecord realtime_session(std::size_t index) const;
    // Server-side actions on a live session (ignored once it has ended).
    void realtime_send_text(std::size_t index, std::string text);
    void realtime_send_binary(std::size_t index, std::string bytes);
    void realtime_close(std::size_t index, std::uint16_t code = 1000);  // a close frame
    void realtime_drop(std::size_t index);                              // the TCP connection cut

    // Realtime transcription sockets (/v1/realtime?intent=transcription) are recorded and reached
    // as realtime sessions too (the accessors and actions above); this sets how the next ones behave.
    void set_transcription_options(FakeTranscriptionOptions options);

    // Waits until `predicate` holds (it is re-checked after every recorded change; it may call the
    // accessors above); false when `timeout` ran out first.
    bool wait_until(const std::function<bool()>& predicate,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    static constexpr const char* DEFAULT_TRANSCRIPTION = "Fake transcription.";
    // 0.1 s of a 440 Hz tone at 24000 Hz, 16-bit little-endian mono.
    static std::string default_speech();

    // The tone frequency the default realtime reply uses for a target language.
    static double tone_frequency(std::string_view language);

    // Speech over realtime sessions ({base}/realtime?model=…), served until a test installs another
    // peer there (fake_openai_speech.hpp).
    FakeRealtimeSpeech& realtime_speech();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    std::unique_ptr<FakeRealtimeSpeech> speech_;
};

}  // namespace quorvel::testing
