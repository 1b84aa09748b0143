/*
 * Plays the service's half of a transcription socket as a state machine that returns messages
 * rather than sending them. opened() gives the greeting; on_event() then gathers decoded audio and
 * turns a commit of a non-empty buffer into a numbered window, whose events window_events()
 * builds. Configuration, buffer, window count and held completions are plain members without a
 * lock, so calls for one socket must not overlap. transcription_commits() stands apart and works
 * out commit sizes from a recorded event list.
 */
#include "tests/support/fake_openai_transcription.hpp"

#include "common/base64.hpp"
#include "tests/support/fake_openai_server.hpp"

namespace quorvel::testing {

namespace {

// Invalid UTF-8, which a scripted delta may contain, becomes the replacement character; the
// library's default handler would throw instead.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// A non-object, or a "type" that is missing or no string, gives an empty string, so such an event
// matches no branch in the callers.
std::string type_of(const Json& event) {
    if (!event.is_object()) return {};
    const auto it = event.find("type");
    return it != event.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string item_id(std::size_t window) { return "item_" + std::to_string(window); }

}  // namespace

FakeTranscriptionSocket::FakeTranscriptionSocket(FakeTranscriptionOptions options)
    : options_(std::move(options)),
      session_{{"type", "transcription"}, {"audio", {{"input", {{"format", {{"type", "audio/pcm"}, {"rate", 24000}}}}}}}} {}

std::string FakeTranscriptionSocket::send_event(Json event, bool scripted) {
    event["event_id"] = fake_event_id();
    // Logged after the id is set, so the log sees the event as it goes out.
    if (!scripted) wire_.service(event);
    return dump(event);
}

std::vector<std::string> FakeTranscriptionSocket::opened() {
    if (!options_.send_created) return {};
    return {send_event(Json{{"type", "session.created"}, {"session", session_}})};
}

std::vector<std::string> FakeTranscriptionSocket::on_event(const Json& event) {
    wire_.client(event);
    const std::string type = type_of(event);
    if (type == "session.update") {
        // A merge patch keeps what the update leaves out: one that sets only "rate" under
        // audio.input.format leaves "type" at "audio/pcm". A null removes its key, and an array is
        // replaced whole.
        if (event.contains("session") && event["session"].is_object()) session_.merge_patch(event["session"]);
        if (!options_.send_updated) return {};
        return {send_event(Json{{"type", "session.updated"}, {"session", session_}})};
    }
    if (type == "input_audio_buffer.append") {
        // Audio that does not decode adds nothing to the buffer and draws no error.
        if (event.contains("audio") && event["audio"].is_string()) buffer_ += base64_decode(event["audio"].get<std::string>()).value_or("");
        return {};
    }
    if (type == "input_audio_buffer.clear") {
        buffer_.clear();
        return {send_event(Json{{"type", "input_audio_buffer.cleared"}})};
    }
    if (type != "input_audio_buffer.commit") return {};
    // Checked before the window count moves, so a refused commit uses up no number and the script
    // is not called.
    if (buffer_.empty()) {
        return {send_event(Json{{"type", "error"},
                          {"error", {{"type", "invalid_request_error"}, {"code", "input_audio_buffer_commit_empty"},
                                     {"message", "Error committing input audio buffer: buffer is empty."}}}})};
    }
    const std::size_t window = ++windows_;
    const std::string audio = std::move(buffer_);
    // A moved-from string has an unspecified value; the next window must start from an empty one.
    buffer_.clear();
    FakeTranscriptionWindow w;
    if (options_.script) {
        w = options_.script(window, audio);
    } else {
        w.deltas = {"window " + std::to_string(window)};
        w.transcript = "window " + std::to_string(window);
    }
    std::vector<std::string> out{send_event(Json{{"type", "input_audio_buffer.committed"},
                                           {"previous_item_id", window > 1 ? Json(item_id(window - 1)) : Json()},
                                           {"item_id", item_id(window)}})};
    // The byte count becomes the billed duration: 24000 samples of 2 bytes make 48000 bytes a
    // second, so 12000 bytes are 0.25 seconds.
    for (auto& e : window_events(window, w, audio.size())) out.push_back(std::move(e));
    return out;
}

std::vector<std::string> FakeTranscriptionSocket::window_events(std::size_t window, const FakeTranscriptionWindow& w,
                                                                std::size_t audio_bytes) {
    std::vector<std::string> out;
    for (const auto& d : w.deltas) {
        out.push_back(send_event(Json{{"type", "conversation.item.input_audio_transcription.delta"},
                                {"item_id", item_id(window)}, {"content_index", 0}, {"delta", d}}));
    }
    std::optional<std::string> last;
    if (w.outcome == FakeTranscriptionWindow::Outcome::complete) {
        // Billed by the committed audio's length (24 kHz, 16-bit mono).
        Json done{{"type", "conversation.item.input_audio_transcription.completed"}, {"item_id", item_id(window)},
                  {"content_index", 0},
                  {"usage", {{"type", "duration"}, {"seconds", static_cast<double>(audio_bytes) / 48000.0}}}};
        if (w.transcript) done["transcript"] = *w.transcript;
        if (w.logprobs) done["logprobs"] = *w.logprobs;
        // A missing transcript or hand-made log probabilities are the test's own, odd on purpose.
        last = send_event(done, !w.transcript || w.logprobs);
    } else if (w.outcome == FakeTranscriptionWindow::Outcome::fail) {
        last = send_event(Json{{"type", "conversation.item.input_audio_transcription.failed"}, {"item_id", item_id(window)},
                         {"content_index", 0},
                         {"error", {{"type", "transcription_error"}, {"code", "audio_unintelligible"},
                                    {"message", w.error_message}}}});
    }
    // Earlier completions are taken out before this window's may be stored, or it would release
    // itself at once. If window 1 has `after_next`, its call returns only deltas, and window 2's
    // call returns its own deltas and completion, then window 1's. A completion held by the last
    // window stays unsent.
    std::vector<std::string> released = std::move(held_);
    held_.clear();
    if (last) {
        if (w.after_next) {
            held_.push_back(std::move(*last));
        } else {
            out.push_back(std::move(*last));
        }
    }
    for (auto& r : released) out.push_back(std::move(r));
    return out;
}

std::size_t FakeTranscriptionCommit::total_bytes() const {
    std::size_t n = 0;
    for (const auto s : append_sizes) n += s;
    return n;
}

// A commit with no appends before it still gives an entry, with no sizes, though the socket
// refuses it, so entry positions can differ from window numbers. An append that does not decode
// counts as size 0.
std::vector<FakeTranscriptionCommit> transcription_commits(const FakeRealtimeRecord& record) {
    std::vector<FakeTranscriptionCommit> commits;
    FakeTranscriptionCommit current;
    for (const auto& event : record.events) {
        const std::string type = type_of(event);
        if (type == "input_audio_buffer.append" && event.contains("audio") && event["audio"].is_string()) {
            current.append_sizes.push_back(base64_decode(event["audio"].get<std::string>()).value_or("").size());
        } else if (type == "input_audio_buffer.clear") {
            current = {};
        } else if (type == "input_audio_buffer.commit") {
            commits.push_back(std::move(current));
            current = {};
        }
    }
    return commits;
}

}  // namespace quorvel::testing
