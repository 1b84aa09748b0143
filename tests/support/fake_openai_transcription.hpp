#pragma once

// The fake's realtime transcription socket ({base}/realtime?intent=transcription), free of any
// transport: fake_openai_server.cpp hands it each client event and sends what it answers. The
// service side it plays: "session.created" when the socket opens and "session.updated" (the
// session's effective configuration) for each "session.update"; every "input_audio_buffer.commit"
// of audio creates one item, announced by
// "input_audio_buffer.committed"; the item's deltas and its completion (or failure) follow as the
// test's script says. A commit of an empty buffer is refused with an "error" event, as the service does.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "tests/support/fake_openai_recording.hpp"

namespace quorvel::testing {

struct FakeRealtimeRecord;

// What the fake answers for one committed window.
struct FakeTranscriptionWindow {
    enum class Outcome {
        complete,  // the deltas, then "…transcription.completed"
        fail,      // the deltas, then "…transcription.failed" with `error_message`
        withhold,  // the deltas only: the window never completes (a test may send its events itself)
    };
    Outcome outcome = Outcome::complete;
    std::vector<std::string> deltas;
    // The completion's "transcript": absent leaves the key out; "" sends it blank.
    std::optional<std::string> transcript;
    // The completion's "logprobs" when set (sent as given, malformed values included).
    std::optional<Json> logprobs;
    // Out of order: this window's completion (or failure) waits until the next window's has gone out.
    bool after_next = false;
    std::string error_message = "Audio could not be transcribed.";
};

// The window's number (1, 2, …, per socket) and its audio as committed (24 kHz PCM, a reseeded
// overlap included).
using FakeTranscriptionScript = std::function<FakeTranscriptionWindow(std::size_t window, const std::string& audio)>;

struct FakeTranscriptionOptions {
    std::optional<int> refuse_status;  // answer the handshake with this HTTP status instead
    bool send_created = true;          // "session.created" once the socket is open
    bool send_updated = true;          // "session.updated" after each "session.update"
    // Without a script every window completes with "window <n>" in one delta.
    FakeTranscriptionScript script;
};

// One socket's service side.
class FakeTranscriptionSocket {
public:
    explicit FakeTranscriptionSocket(FakeTranscriptionOptions options);

    // Messages to send once the socket is open.
    std::vector<std::string> opened();
    // The answers to one client event (already parsed; non-objects included).
    std::vector<std::string> on_event(const Json& event);

private:
    std::vector<std::string> window_events(std::size_t window, const FakeTranscriptionWindow& w, std::size_t audio_bytes);
    // The event as sent, with its "event_id"; recorded unless the test scripted its content.
    std::string send_event(Json event, bool scripted = false);

    FakeTranscriptionOptions options_;
    FakeWireLog wire_{"transcription"};
    Json session_;  // the effective configuration
    std::string buffer_;  // uncommitted audio
    std::size_t windows_ = 0;
    std::vector<std::string> held_;  // completions waiting for the next window's
};

// The appends of a transcription socket cut at each commit or clear: one entry per commit, the
// decoded sizes of the appends it took (in order). Appends after the last commit are left out.
struct FakeTranscriptionCommit {
    std::vector<std::size_t> append_sizes;
    std::size_t total_bytes() const;
};
std::vector<FakeTranscriptionCommit> transcription_commits(const FakeRealtimeRecord& record);

}  // namespace quorvel::testing
