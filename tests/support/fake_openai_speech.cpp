/*
 * Serves speech over realtime WebSocket sessions: each accepted socket gets a peer that records
 * what the client sends and answers with scripted or default audio. A message is stored in the
 * shared state and waiting tests are woken before its answer goes out. Answers are first built as
 * a list of steps and then played in order, so that a cut connection or a held tail is just a
 * place in that list. One mutex guards the shared state; it is released before steps are played,
 * because playing takes it again for each event id.
 */
#include "tests/support/fake_openai_speech.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "common/base64.hpp"
#include "tests/support/fake_openai_recording.hpp"
#include "tests/support/fake_socket_records.hpp"

namespace quorvel::testing {

namespace {

// Invalid UTF-8 in a string is replaced rather than thrown on, so text echoed back from a client
// cannot make the send fail.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// One event on its way out: the answer's events, or the connection's end.
struct Step {
    std::optional<Json> event;
    bool drop = false;
    bool scripted = false;  // a test's own event, sent as given and not recorded
};

}  // namespace

std::vector<std::string> FakeSpeechAnswer::default_deltas() {
    const std::string pcm = FakeOpenAIServer::default_speech();
    // Dividing by 4 before doubling keeps the split on an even byte, so no 16-bit sample is cut in
    // two: 4800 bytes give 2400, and 4802 also give 2400 where a plain half would be 2401.
    const std::size_t half = pcm.size() / 4 * 2;
    return {pcm.substr(0, half), pcm.substr(half)};
}

std::size_t FakeSpeechSession::count(std::string_view type) const { return of_type(type).size(); }

std::vector<Json> FakeSpeechSession::of_type(std::string_view type) const { return events_of_type(events, type); }

// Shared by the server's socket handler, the peers and the test-facing object. A recorded change
// calls touch() under the mutex and then notifies `changed`.
struct FakeRealtimeSpeech::State {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<FakeSpeechSession> sessions;
    std::vector<FakeSocketOutput> outputs;
    std::vector<std::shared_ptr<FakeWireLog>> wires;  // each session's recording
    std::deque<FakeSpeechAnswer> scripted;
    FakeSpeechAnswer default_answer;
    // One counter serves all prefixes and sessions, so a number is not repeated even between an
    // item and an event.
    std::size_t next_id = 0;
    HeldReplies<Step> held;  // a held answer's steps still to go
    std::uint64_t version = 0;

    // Under the lock.
    std::string id(const char* prefix) { return std::string(prefix) + "_fake_" + std::to_string(++next_id); }
    void touch() { ++version; }
    // Scripted answers are used once each, in the order queued, by whichever session asks first;
    // the default answer is copied and stays for later requests.
    FakeSpeechAnswer next_answer() {
        if (scripted.empty()) return default_answer;
        FakeSpeechAnswer a = std::move(scripted.front());
        scripted.pop_front();
        return a;
    }
};

namespace {

using State = FakeRealtimeSpeech::State;

// Sends steps in order from the caller's thread; the outputs are safe to call from any thread.
void play(const FakeSocketOutput& output, State& state, std::vector<Step> steps, FakeWireLog& wire) {
    for (auto& step : steps) {
        if (step.drop) {
            output.drop();
            // Steps after a drop are discarded, so a list may still carry its closing events
            // behind one.
            return;
        }
        if (!step.event) continue;
        {
            // Locked only for the id, not during the send. A scripted event gets an event_id too,
            // replacing any it had.
            std::lock_guard lock(state.mutex);
            (*step.event)["event_id"] = state.id("event");
        }
        if (!step.scripted) wire.service(*step.event);
        output.send(dump(*step.event));
    }
}

class SpeechPeer : public FakeSocketPeer {
public:
    SpeechPeer(std::shared_ptr<State> state, std::size_t index, FakeSocketOutput output, Json session,
               std::shared_ptr<FakeWireLog> wire)
        : state_(std::move(state)), index_(index), output_(std::move(output)), session_(std::move(session)),
          wire_(std::move(wire)) {}

    void on_text(const std::string& data) override {
        Json event;
        try {
            event = Json::parse(data);
        } catch (const Json::exception&) {
            // This object has no "type", so the message is recorded but gets no answer.
            event = Json{{"unparsed", data}};
        }
        const std::string type = event.is_object() ? event.value("type", "") : "";
        wire_->client(event);
        {
            std::lock_guard lock(state_->mutex);
            auto& session = state_->sessions[index_];
            // The copy is stored before the lookups below, because operator[] adds a null "item"
            // to an event that lacks one.
            session.events.push_back(event);
            const Json* content = type == "conversation.item.create" && event["item"].is_object() &&
                                          event["item"].contains("content") && event["item"]["content"].is_array()
                                      ? &event["item"]["content"]
                                      : nullptr;
            for (const auto& part : content ? *content : Json::array()) {
                if (part.is_object() && part.value("type", "") == "input_text") session.texts.push_back(part.value("text", ""));
            }
            state_->touch();
        }
        state_->changed.notify_all();
        if (type == "session.update") {
            // The merge is recursive: an update naming one nested key keeps its siblings, and the
            // reply shows the whole session as it now stands.
            if (event["session"].is_object()) session_.update(event["session"], true);
            play(output_, *state_, {Step{Json{{"type", "session.updated"}, {"session", session_}}}}, *wire_);
        } else if (type == "conversation.item.create") {
            Json item = event["item"];
            {
                // This lock must end before play, which locks the same non-recursive mutex.
                std::lock_guard lock(state_->mutex);
                item["id"] = state_->id("item");
            }
            item["object"] = "realtime.item";
            item["status"] = "completed";
            play(output_, *state_, {Step{Json{{"type", "conversation.item.added"}, {"previous_item_id", nullptr}, {"item", item}}}},
                 *wire_);
        } else if (type == "response.create") {
            answer();
        }
    }

    void on_end() override { end_session(*state_, index_); }

private:
    void answer() {
        FakeSpeechAnswer a;
        std::string response_id, item_id;
        {
            // Taking the answer, its ids and the response count under one lock keeps them together
            // when several sessions ask at once. A response answered by an error is counted too.
            std::lock_guard lock(state_->mutex);
            a = state_->next_answer();
            response_id = state_->id("resp");
            item_id = state_->id("item");
            ++state_->sessions[index_].responses;
            state_->touch();
        }
        state_->changed.notify_all();
        // An error event stands in for the whole response: no response.created precedes it and no
        // response.done follows.
        if (a.error_event) {
            play(output_, *state_, {Step{*a.error_event, false, true}}, *wire_);
            return;
        }
        const Json response{{"object", "realtime.response"}, {"id", response_id}, {"output", Json::array()}};
        std::vector<Step> before, after;
        Json created = response;
        created["status"] = "in_progress";
        before.push_back(Step{Json{{"type", "response.created"}, {"response", created}}});
        for (std::size_t i = 0; i < a.audio_deltas.size(); ++i) {
            // With three deltas and a hold after 1, delta 0 goes out now, while deltas 1 and 2
            // wait with the closing events.
            auto& steps = a.hold_after_deltas && i >= *a.hold_after_deltas ? after : before;
            // Checked before delta i is added, so a drop after 1 sends delta 0 and then cuts. If
            // the hold is also 1, the cut itself waits for the release.
            if (a.drop_after_deltas && i == *a.drop_after_deltas) {
                steps.push_back(Step{std::nullopt, true});
                break;
            }
            steps.push_back(Step{Json{{"type", "response.output_audio.delta"},
                                      {"response_id", response_id},
                                      {"item_id", item_id},
                                      {"output_index", 0},
                                      {"content_index", 0},
                                      {"delta", base64_encode(a.audio_deltas[i])}}});
        }
        // A hold at or beyond the number of deltas still holds back the closing events.
        auto& tail = a.hold_after_deltas ? after : before;
        // The loop never reaches such a count, so the cut is added here: with two deltas, a drop
        // after 2 or after 5 sends both and cuts before the closing events.
        if (a.drop_after_deltas && *a.drop_after_deltas >= a.audio_deltas.size()) tail.push_back(Step{std::nullopt, true});
        Json done = response;
        done["status"] = a.status;
        tail.push_back(Step{Json{{"type", "response.output_audio.done"},
                                 {"response_id", response_id},
                                 {"item_id", item_id},
                                 {"output_index", 0},
                                 {"content_index", 0}}});
        tail.push_back(Step{Json{{"type", "response.done"}, {"response", done}}});
        play(output_, *state_, std::move(before), *wire_);
        if (!a.hold_after_deltas) return;
        std::optional<std::vector<Step>> now;
        {
            std::lock_guard lock(state_->mutex);
            // Steps handed back are played below, once the lock is gone; an empty result means
            // there is nothing to play now.
            now = state_->held.pass(index_, std::move(after), true);
        }
        if (now) play(output_, *state_, std::move(*now), *wire_);
    }

    std::shared_ptr<State> state_;
    std::size_t index_;
    FakeSocketOutput output_;
    Json session_;
    std::shared_ptr<FakeWireLog> wire_;
};

}  // namespace

FakeRealtimeSpeech::FakeRealtimeSpeech(FakeOpenAIServer& server) : state_(std::make_shared<State>()) {
    // The handler holds the state by shared pointer, as each peer does, so the state can outlive
    // the FakeRealtimeSpeech object.
    server.on_socket("/realtime", "model", [state = state_](const FakeHttpRequest& handshake, FakeSocketOutput output) {
        auto wire = std::make_shared<FakeWireLog>("conversation");
        const auto [index, model] = add_session(*state, handshake, output, wire);
        // The session as the SDK types it for session.created (no id or object there).
        Json session{{"type", "realtime"}, {"output_modalities", Json::array({"audio"})}, {"model", model}};
        record_wire("conversation.handshake", "client", Json{{"model", session["model"]}});
        // Sent before the peer is made, so session.created comes ahead of any reply to the
        // client's messages.
        play(output, *state, {Step{Json{{"type", "session.created"}, {"session", session}}}}, *wire);
        return std::make_shared<SpeechPeer>(state, index, output, std::move(session), std::move(wire));
    });
}

FakeRealtimeSpeech::~FakeRealtimeSpeech() {
    std::lock_guard lock(state_->mutex);
    state_->outputs.clear();
    state_->wires.clear();
    state_->held.clear();
}

// Queuing an answer neither raises the version nor notifies, so it does not wake a waiting test.
void FakeRealtimeSpeech::enqueue(FakeSpeechAnswer answer) {
    std::lock_guard lock(state_->mutex);
    state_->scripted.push_back(std::move(answer));
}

// An answer already being played is unaffected, since it works on its own copy.
void FakeRealtimeSpeech::set_default(FakeSpeechAnswer answer) {
    std::lock_guard lock(state_->mutex);
    state_->default_answer = std::move(answer);
}

std::size_t FakeRealtimeSpeech::handshakes() const {
    std::lock_guard lock(state_->mutex);
    return state_->sessions.size();
}

FakeSpeechSession FakeRealtimeSpeech::session(std::size_t index) const {
    std::lock_guard lock(state_->mutex);
    // Returns a copy, which the test can read while the socket goes on recording; an index without
    // a session throws std::out_of_range.
    return state_->sessions.at(index);
}

void FakeRealtimeSpeech::release() {
    // The callback has to run without the state's mutex held, because play locks it for each
    // event.
    release_held_replies(*state_, [this](const FakeSocketOutput& output, FakeWireLog& wire, std::vector<Step> steps) {
        play(output, *state_, std::move(steps), wire);
    });
}

bool FakeRealtimeSpeech::wait_until(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) const {
    return wait_for_records(state_->mutex, state_->changed, state_->version, predicate, timeout);
}

}  // namespace quorvel::testing
