#pragma once

// The Realtime API's conversation socket on the fake OpenAI server: {base}/realtime?model=… .
// Server-side voice detection is played from the appended audio's energy: the first loud block
// starts speech, a run of quiet blocks after it stops it, and the turn's scripted answer follows at
// once: the commit, the input transcription, the audio deltas, the output transcript and
// "response.done" with the scripted status, every event carrying item ids as the service's do.
// Input items are named "item_in_1", "item_in_2", … in the order speech is detected.
// Every handshake, client event and appended block is recorded; tests wait through `wait_until`.
// Declare it after the server it serves, so that it goes first.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "tests/support/fake_openai_server.hpp"

namespace quorvel::testing {

// What the service answers to one detected turn.
struct FakeConversationTurn {
    std::string transcript = "Fake recognised speech.";
    std::string translation = "Fake translation.";
    // Decoded PCM of each "response.output_audio.delta", in order; none sends a response without audio.
    std::vector<std::string> audio_deltas{FakeOpenAIServer::default_speech()};
    std::string status = "completed";
    // Sent in place of the response, right after the end of speech.
    std::optional<Json> error_event;
    // The input transcription comes after "response.done" instead of before the audio, or not at all.
    bool transcription_after_done = false;
    bool send_transcription = true;
    // The answer waits after "speech_stopped" until `release` is called.
    bool hold_after_speech_stopped = false;
};

struct FakeConversationSession {
    std::string target;
    std::string model;
    FakeHeaders headers;
    std::vector<Json> events;                // client events in arrival order
    std::vector<std::size_t> append_sizes;   // decoded bytes of each append
    std::size_t appends_after_speech_stopped = 0;  // appends after an end of speech, before the next "session.update"
    std::size_t turns_answered = 0;
    bool ended = false;

    std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
    std::size_t count(std::string_view type) const;
    std::vector<Json> of_type(std::string_view type) const;
};

class FakeRealtimeConversation {
public:
    // RMS of a block at or above this counts as speech.
    static constexpr double SPEECH_RMS = 500.0;
    // Quiet blocks after speech that end it.
    static constexpr std::size_t SILENCE_BLOCKS = 3;

    explicit FakeRealtimeConversation(FakeOpenAIServer& server);
    ~FakeRealtimeConversation();
    FakeRealtimeConversation(const FakeRealtimeConversation&) = delete;
    FakeRealtimeConversation& operator=(const FakeRealtimeConversation&) = delete;

    // Answers for the next detected turns in order (across sessions); `default_turn` after them.
    void enqueue_turn(FakeConversationTurn turn);
    FakeConversationTurn default_turn;

    std::size_t handshakes() const;
    FakeConversationSession session(std::size_t index) const;
    // Sends an event on a live session (from the test's thread).
    void send(std::size_t index, const Json& event);
    // Lets a held answer go on.
    void release();

    bool wait_until(const std::function<bool()>& predicate,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // A block of 16-bit mono PCM: a loud tone, or silence.
    static std::string loud_block(std::size_t frames);
    static std::string quiet_block(std::size_t frames);

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace quorvel::testing
