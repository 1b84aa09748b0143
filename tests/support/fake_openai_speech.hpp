#pragma once

// Speech over a Realtime API session on the fake OpenAI server: {base}/realtime?model=… as a client
// uses it to have a text spoken. The session answers "session.update" with "session.updated",
// records the user's text of "conversation.item.create", and answers each "response.create" with the
// next scripted answer: "response.created", the audio as "response.output_audio.delta" events
// (base64 PCM at 24000 Hz), "response.output_audio.done" and "response.done" with the scripted
// status; every event carries its "event_id" and the ids of its response and item. Every
// FakeOpenAIServer serves speech this way until a test installs another peer on the same path
// (FakeRealtimeConversation); tests reach it through `FakeOpenAIServer::realtime_speech()`.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "tests/support/fake_openai_server.hpp"

namespace quorvel::testing {

// What the service answers to one "response.create".
struct FakeSpeechAnswer {
    // Decoded PCM of each audio delta, in order; none gives a response without audio.
    std::vector<std::string> audio_deltas = default_deltas();
    std::string status = "completed";
    // Sent instead of the response.
    std::optional<Json> error_event;
    // After this many deltas the rest waits until `release` is called.
    std::optional<std::size_t> hold_after_deltas;
    // After this many deltas the connection is cut without a response.done.
    std::optional<std::size_t> drop_after_deltas;

    // FakeOpenAIServer::default_speech() in two deltas.
    static std::vector<std::string> default_deltas();
};

// What one speech session has seen so far (a copy).
struct FakeSpeechSession {
    std::string target;
    std::string model;  // the handshake query's "model"
    FakeHeaders headers;
    std::vector<Json> events;         // client events in arrival order
    std::vector<std::string> texts;   // the input_text of each user message item
    std::size_t responses = 0;        // answers begun
    bool ended = false;

    std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
    std::size_t count(std::string_view type) const;
    std::vector<Json> of_type(std::string_view type) const;
};

class FakeRealtimeSpeech {
public:
    explicit FakeRealtimeSpeech(FakeOpenAIServer& server);
    ~FakeRealtimeSpeech();
    FakeRealtimeSpeech(const FakeRealtimeSpeech&) = delete;
    FakeRealtimeSpeech& operator=(const FakeRealtimeSpeech&) = delete;

    // Answers for the next responses in order (across sessions); `default_answer` after them.
    void enqueue(FakeSpeechAnswer answer);
    void set_default(FakeSpeechAnswer answer);

    std::size_t handshakes() const;
    FakeSpeechSession session(std::size_t index) const;
    // Lets a held answer go on.
    void release();

    bool wait_until(const std::function<bool()>& predicate,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace quorvel::testing
