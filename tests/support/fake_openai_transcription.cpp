#include "tests/support/fake_openai_transcription.hpp"

#include "common/base64.hpp"
#include "tests/support/fake_openai_server.hpp"

namespace quorvel::testing {

namespace {

std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string type_of(const Json& event) {
    if (!event.is_object()) return {};
    const auto it = event.find("type");
    return it != event.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string item_id(std::size_t window) { return "item_" + std::to_string(window); }

}  // namespace

FakeTranscriptionSocket::FakeTranscriptionSocket(FakeTranscriptionOptions options) : options_(std::move(options)) {}

std::vector<std::string> FakeTranscriptionSocket::opened() {
    if (!options_.send_created) return {};
    return {dump(Json{{"type", "transcription_session.created"}, {"session", {{"id", "sess_transcription"}}}})};
}

std::vector<std::string> FakeTranscriptionSocket::on_event(const Json& event) {
    const std::string type = type_of(event);
    if (type == "session.update") {
        if (!options_.send_updated) return {};
        return {dump(Json{{"type", "transcription_session.updated"}, {"session", event.value("session", Json::object())}})};
    }
    if (type == "input_audio_buffer.append") {
        if (event.contains("audio") && event["audio"].is_string()) buffer_ += base64_decode(event["audio"].get<std::string>()).value_or("");
        return {};
    }
    if (type == "input_audio_buffer.clear") {
        buffer_.clear();
        return {dump(Json{{"type", "input_audio_buffer.cleared"}})};
    }
    if (type != "input_audio_buffer.commit") return {};
    if (buffer_.empty()) {
        return {dump(Json{{"type", "error"},
                          {"error", {{"type", "invalid_request_error"}, {"code", "input_audio_buffer_commit_empty"},
                                     {"message", "Error committing input audio buffer: buffer is empty."}}}})};
    }
    const std::size_t window = ++windows_;
    const std::string audio = std::move(buffer_);
    buffer_.clear();
    FakeTranscriptionWindow w;
    if (options_.script) {
        w = options_.script(window, audio);
    } else {
        w.deltas = {"window " + std::to_string(window)};
        w.transcript = "window " + std::to_string(window);
    }
    std::vector<std::string> out{dump(Json{{"type", "input_audio_buffer.committed"},
                                           {"previous_item_id", window > 1 ? Json(item_id(window - 1)) : Json()},
                                           {"item_id", item_id(window)}})};
    for (auto& e : window_events(window, w)) out.push_back(std::move(e));
    return out;
}

std::vector<std::string> FakeTranscriptionSocket::window_events(std::size_t window, const FakeTranscriptionWindow& w) {
    std::vector<std::string> out;
    for (const auto& d : w.deltas) {
        out.push_back(dump(Json{{"type", "conversation.item.input_audio_transcription.delta"},
                                {"item_id", item_id(window)}, {"content_index", 0}, {"delta", d}}));
    }
    std::optional<std::string> last;
    if (w.outcome == FakeTranscriptionWindow::Outcome::complete) {
        Json done{{"type", "conversation.item.input_audio_transcription.completed"}, {"item_id", item_id(window)},
                  {"content_index", 0}};
        if (w.transcript) done["transcript"] = *w.transcript;
        if (w.logprobs) done["logprobs"] = *w.logprobs;
        last = dump(done);
    } else if (w.outcome == FakeTranscriptionWindow::Outcome::fail) {
        last = dump(Json{{"type", "conversation.item.input_audio_transcription.failed"}, {"item_id", item_id(window)},
                         {"content_index", 0},
                         {"error", {{"type", "transcription_error"}, {"code", "audio_unintelligible"},
                                    {"message", w.error_message}}}});
    }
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
