/*
 * Plays a voice conversation service on a websocket of the fake server. The constructor registers
 * a socket factory; each handshake adds a session record, queues "session.created" and yields a
 * peer. The peer measures the loudness of each appended block, takes a scripted turn when speech
 * begins and answers it when speech ends. Records, scripted turns and held answers sit in one
 * shared state behind one mutex, which the loop's thread fills and the test's thread reads.
 * Replies are collected under that mutex and sent after it is released.
 */
#include "tests/support/fake_openai_conversation.hpp"

#include <cmath>

#include "common/base64.hpp"
#include "tests/support/fake_openai_recording.hpp"
#include "tests/support/fake_socket_records.hpp"

namespace quorvel::testing {

namespace {

std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Reads little-endian 16-bit samples, so the bytes 0x00 0x80 give -32768. An odd last byte is
// ignored, and a block of less than one sample counts as silence instead of dividing by zero.
double rms(const std::string& pcm) {
    const std::size_t samples = pcm.size() / 2;
    if (samples == 0) return 0.0;
    double sum = 0.0;
    for (std::size_t i = 0; i < samples; ++i) {
        const auto lo = static_cast<std::uint8_t>(pcm[2 * i]);
        const auto hi = static_cast<std::uint8_t>(pcm[2 * i + 1]);
        const auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
        sum += static_cast<double>(v) * v;
    }
    return std::sqrt(sum / static_cast<double>(samples));
}

// An event the fake answers with; a test's scripted error event is sent as given and not recorded.
struct Outgoing {
    Json event;
    bool scripted = false;
};

// Sends events as the service does: each with its own "event_id".
void send_events(const FakeSocketOutput& output, FakeWireLog& wire, std::vector<Outgoing> events) {
    for (auto& e : events) {
        // A scripted error object gets an id here too; only an event that is no JSON object goes
        // out untouched.
        if (e.event.is_object()) e.event["event_id"] = fake_event_id();
        if (!e.scripted) wire.service(e.event);
        output.send(dump(e.event));
    }
}

}  // namespace

std::size_t FakeConversationSession::count(std::string_view type) const { return of_type(type).size(); }

std::vector<Json> FakeConversationSession::of_type(std::string_view type) const { return events_of_type(events, type); }

// Held by shared_ptr from the conversation, the server's socket factory and every peer, so it
// outlives the conversation object while sockets are still open.
struct FakeRealtimeConversation::State {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<FakeConversationSession> sessions;
    std::vector<FakeSocketOutput> outputs;
    std::vector<std::shared_ptr<FakeWireLog>> wires;
    std::deque<FakeConversationTurn> scripted;
    // Points at the owner's public field, so a test can change the default between turns. The
    // owner's destructor resets it.
    FakeConversationTurn* default_turn = nullptr;
    // Shared by the sessions: if the first socket takes "item_in_1", the next turn on another
    // socket is "item_in_2".
    std::size_t item_counter = 0;
    HeldReplies<Outgoing> held;  // a held answer's events still to send
    std::uint64_t version = 0;  // moves on every recorded change

    // Under the lock.
    void touch() { ++version; }

    // Call with the lock held. A queued turn is moved out and used once, while the default is
    // copied and can serve again.
    FakeConversationTurn next_turn() {
        if (!scripted.empty()) {
            FakeConversationTurn t = std::move(scripted.front());
            scripted.pop_front();
            return t;
        }
        return *default_turn;
    }
};

namespace {

// One socket: plays the service's voice detection and answers each detected turn.
class ConversationPeer final : public FakeSocketPeer {
public:
    ConversationPeer(std::shared_ptr<FakeRealtimeConversation::State> state, std::size_t index, FakeSocketOutput output,
                     std::shared_ptr<FakeWireLog> wire, Json session)
        : state_(std::move(state)), index_(index), output_(std::move(output)), wire_(std::move(wire)),
          session_(std::move(session)) {}

    // Records the event first, then lets it change the detection state, and sends last. The block
    // that ends speech is therefore not counted as an append after the stop, since `after_stop_`
    // is still false when it is recorded.
    void on_text(const std::string& data) override {
        FakeClientEvent read = read_client_event(data, {"input_audio_buffer.append"});
        Json& event = read.json;
        const std::string& type = read.type;
        const std::optional<std::string>& audio = read.audio;
        wire_->client(event);
        std::vector<Outgoing> replies;
        {
            std::lock_guard lock(state_->mutex);
            auto& session = state_->sessions[index_];
            session.events.push_back(event);
            if (audio) {
                session.append_sizes.push_back(audio->size());
                if (after_stop_) ++session.appends_after_speech_stopped;
            }
            state_->touch();
            if (type == "session.update") {
                // A new turn: its speech is detected afresh.
                after_stop_ = false;
                // An update in the middle of speech drops that turn unanswered; its scripted
                // answer has already left the queue, and the next loud block takes another.
                speaking_ = false;
                // The session's effective configuration after the update.
                if (event.contains("session") && event["session"].is_object()) session_.merge_patch(event["session"]);
                // Carries the whole merged configuration, not just the fields the client sent. By
                // the merge-patch rules a null removes a key and an array is replaced as a whole.
                replies.push_back({Json{{"type", "session.updated"}, {"session", session_}}});
            } else if (audio && !after_stop_) {
                detect(*audio, replies);
            }
        }
        state_->changed.notify_all();
        // Sent without the state's lock, after the waiting tests were notified, so a test may see
        // the client event on record before its replies have left.
        send_events(output_, *wire_, std::move(replies));
    }

    void on_end() override { end_session(*state_, index_); }

private:
    // Under the state's lock.
    void detect(const std::string& pcm, std::vector<Outgoing>& replies) {
        // Loudness is judged per append, however long it is; blocks are not joined or split.
        const bool loud = rms(pcm) >= FakeRealtimeConversation::SPEECH_RMS;
        if (!speaking_) {
            if (!loud) return;
            // The answer is chosen when speech starts, so a turn enqueued while someone is
            // speaking serves the next detection.
            turn_ = state_->next_turn();
            speaking_ = true;
            quiet_ = 0;
            item_ = "item_in_" + std::to_string(++state_->item_counter);
            replies.push_back({Json{{"type", "input_audio_buffer.speech_started"}, {"item_id", item_}, {"audio_start_ms", 0}}});
            return;
        }
        if (loud) {
            // Only an unbroken run of quiet blocks ends speech. With a limit of 3, loud, quiet,
            // quiet, loud, quiet, quiet, quiet stops at the seventh block.
            quiet_ = 0;
            return;
        }
        if (++quiet_ < FakeRealtimeConversation::SILENCE_BLOCKS) return;
        speaking_ = false;
        // Blocks detection until the next "session.update", so later appends are recorded but
        // start no turn.
        after_stop_ = true;
        replies.push_back({Json{{"type", "input_audio_buffer.speech_stopped"}, {"item_id", item_}, {"audio_end_ms", 0}}});
        // The answer is built even when it is to be held, so `turns_answered` and the previous
        // item id already move on at the end of speech. An empty result means there is nothing to
        // send now; "speech_stopped" still goes out.
        auto now = state_->held.pass(index_, answer_events(), turn_.hold_after_speech_stopped);
        if (!now) return;
        for (auto& e : *now) replies.push_back(std::move(e));
    }

    // Call with the state's lock held, once per turn. Ids derive from the input item: "item_in_1"
    // gives "resp_item_in_1" and "item_out_item_in_1".
    std::vector<Outgoing> answer_events() {
        auto& session = state_->sessions[index_];
        ++session.turns_answered;
        std::vector<Outgoing> out;
        out.push_back({Json{{"type", "input_audio_buffer.committed"},
                            {"previous_item_id", previous_item_.empty() ? Json() : Json(previous_item_)},
                            {"item_id", item_}}});
        previous_item_ = item_;
        // The commit still precedes the error, and the turn still counts as answered.
        if (turn_.error_event) {
            out.push_back({*turn_.error_event, true});
            return out;
        }
        const std::string response = "resp_" + item_;
        const std::string output_item = "item_out_" + item_;
        const Outgoing transcription{Json{{"type", "conversation.item.input_audio_transcription.completed"},
                                          {"item_id", item_},
                                          {"content_index", 0},
                                          {"transcript", turn_.transcript},
                                          {"usage", {{"type", "duration"}, {"seconds", 1.0}}}}};
        // The answer is one audio message: output item 0, its content part 0.
        out.push_back({Json{{"type", "response.created"},
                            {"response", {{"id", response}, {"object", "realtime.response"}, {"status", "in_progress"},
                                          {"output", Json::array()}}}}});
        if (turn_.send_transcription && !turn_.transcription_after_done) out.push_back(transcription);
        for (const auto& pcm : turn_.audio_deltas) {
            out.push_back({Json{{"type", "response.output_audio.delta"},
                                {"response_id", response},
                                {"item_id", output_item},
                                {"output_index", 0},
                                {"content_index", 0},
                                {"delta", base64_encode(pcm)}}});
        }
        out.push_back({Json{{"type", "response.output_audio_transcript.done"},
                            {"response_id", response},
                            {"item_id", output_item},
                            {"output_index", 0},
                            {"content_index", 0},
                            {"transcript", turn_.translation}}});
        out.push_back({Json{{"type", "response.done"},
                            {"response", {{"id", response}, {"object", "realtime.response"}, {"status", turn_.status}}}}});
        if (turn_.send_transcription && turn_.transcription_after_done) out.push_back(transcription);
        return out;
    }

    std::shared_ptr<FakeRealtimeConversation::State> state_;
    std::size_t index_;
    FakeSocketOutput output_;
    std::shared_ptr<FakeWireLog> wire_;
    Json session_;  // the effective configuration
    FakeConversationTurn turn_;
    bool speaking_ = false;
    bool after_stop_ = false;
    std::size_t quiet_ = 0;
    std::string item_;
    std::string previous_item_;
};

}  // namespace

FakeRealtimeConversation::FakeRealtimeConversation(FakeOpenAIServer& server) : state_(std::make_shared<State>()) {
    state_->default_turn = &default_turn;
    // The route matches only a target with a "model" parameter. The handler captures the shared
    // state and not `this`, because the server may call it after this object is gone.
    server.on_socket("/realtime", "model", [state = state_](const FakeHttpRequest& handshake, FakeSocketOutput output) {
        auto wire = std::make_shared<FakeWireLog>("conversation");
        const auto [index, model] = add_session(*state, handshake, output, wire);
        record_wire("conversation.handshake", "client", Json{{"model", model}});
        // The service's defaults for the model the handshake named.
        const Json pcm{{"type", "audio/pcm"}, {"rate", 24000}};
        Json session{{"type", "realtime"},
                     {"model", model},
                     {"output_modalities", Json::array({"audio"})},
                     {"audio", {{"input", {{"format", pcm}}}, {"output", {{"format", pcm}, {"voice", "marin"}}}}}};
        // Queued before the handshake is accepted; the server holds it back until the socket is
        // open. The list copies `session`, which is why it can be moved into the peer afterwards.
        send_events(output, *wire, {{Json{{"type", "session.created"}, {"session", session}}}});
        return std::make_shared<ConversationPeer>(state, index, output, wire, std::move(session));
    });
}

// Peers and the server's factory may still hold the state, so it is emptied of outputs, logs and
// the pointer into this object, under the lock that a peer holds while handling an event.
FakeRealtimeConversation::~FakeRealtimeConversation() {
    std::lock_guard lock(state_->mutex);
    state_->outputs.clear();
    state_->wires.clear();
    state_->default_turn = nullptr;
}

void FakeRealtimeConversation::enqueue_turn(FakeConversationTurn turn) {
    std::lock_guard lock(state_->mutex);
    state_->scripted.push_back(std::move(turn));
}

std::size_t FakeRealtimeConversation::handshakes() const {
    std::lock_guard lock(state_->mutex);
    return state_->sessions.size();
}

// Returns a snapshot that later events do not change; an unknown index throws std::out_of_range.
FakeConversationSession FakeRealtimeConversation::session(std::size_t index) const {
    std::lock_guard lock(state_->mutex);
    return state_->sessions.at(index);
}

// The event goes out as given, with no "event_id" added and nothing written to the wire log. The
// output is copied so that the send runs without the lock.
void FakeRealtimeConversation::send(std::size_t index, const Json& event) {
    FakeSocketOutput output;
    {
        std::lock_guard lock(state_->mutex);
        output = state_->outputs.at(index);
    }
    output.send(dump(event));
}

void FakeRealtimeConversation::release() { release_held_replies(*state_, send_events); }

bool FakeRealtimeConversation::wait_until(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) const {
    return wait_for_records(state_->mutex, state_->changed, state_->version, predicate, timeout);
}

// A 440 Hz tone at 24 kHz with peak 8000, hence an RMS near 5657 over whole periods, far above the
// threshold of 500. It starts at sin(0), so a block of a single frame is silent and does not count
// as speech.
std::string FakeRealtimeConversation::loud_block(std::size_t frames) {
    std::string out(frames * 2, '\0');
    for (std::size_t i = 0; i < frames; ++i) {
        const auto v = static_cast<std::int16_t>(std::lround(8000.0 * std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i) / 24000.0)));
        // Low byte first, the order `rms` reads. The cast to unsigned makes the shift act on the
        // bit pattern of negative samples: -2 becomes 0xFE 0xFF.
        out[2 * i] = static_cast<char>(static_cast<std::uint16_t>(v) & 0xff);
        out[2 * i + 1] = static_cast<char>((static_cast<std::uint16_t>(v) >> 8) & 0xff);
    }
    return out;
}

std::string FakeRealtimeConversation::quiet_block(std::size_t frames) { return std::string(frames * 2, '\0'); }

}  // namespace quorvel::testing
