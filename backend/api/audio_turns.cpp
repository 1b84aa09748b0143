/*
 * Runs the audio turns of one speaker's WebSocket, from the first frame to the translated text and
 * speech the listeners receive. Starting a turn interrupts older work, frames are collected in a
 * buffer and acknowledged, and stopping turns the buffer into a recording. From there a realtime
 * call finishes its turn through the streaming object fed with each frame, while a classic call
 * has the whole recording processed and its result handed to a delivery object. Services are
 * shared between connections; buffer and sessions belong to one connection. Callbacks hold sockets
 * weakly, so a departed speaker is simply skipped.
 */
#include "backend/api/audio_turns.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "application/call/incoming_audio_turn.hpp"
#include "backend/http/worker_pool.hpp"
#include "backend/realtime/pooled_task_loop.hpp"
#include "common/errors.hpp"
#include "common/logger.hpp"
#include "common/text.hpp"
#include "infrastructure/openai/realtime_socket_loop.hpp"

namespace quorvel::backend {

namespace fs = std::filesystem;
using application::AudioTurnTranslationResult;

namespace {

const Logger& turn_log() {
    static const Logger instance("[realtime-audio]");
    return instance;
}

// A null pointer counts as closed, so the result of a registry lookup can be passed in directly.
bool open(const std::shared_ptr<WebSocketSession>& socket) { return socket && socket->is_open(); }

// Pieces of turn work that may wait for a thread: each connection holds a few at most (one snapshot,
// its finished turns, a speech stream), so only a flood of connections meets the bound.
constexpr std::size_t TURN_WORK_QUEUE = 16384;

// The listeners of one distinct translation and what was sent to them.
struct SpeechGroup {
    // Language and text together identify a group: listeners who share both hear one synthesis
    // instead of one each.
    std::string target_language_code;
    std::string translated_text;
    std::string language_name;
    // Shrinks while the speech is streamed, as closed sockets are dropped; an empty list means the
    // group needs no more audio.
    std::vector<std::shared_ptr<WebSocketSession>> sockets;
};

// Delivers one current result: the text to each listener, the outcome to the speaker, then the
// speech of each distinct translation to its listeners, one stream after the other. Lives on the
// speaker's loop, also after the speaker has gone.
class ClassicDelivery : public std::enable_shared_from_this<ClassicDelivery> {
public:
    // The finished callback is called once, after the last stream or at once when there is no
    // speech to send.
    ClassicDelivery(std::shared_ptr<const AudioTurnServices> services, std::shared_ptr<TaskLoop> loop,
                    std::weak_ptr<WebSocketSession> speaker_socket, domain::CallSessionPtr call,
                    AudioTurnTranslationResult result, std::function<void()> finished)
        : services_(std::move(services)),
          loop_(std::move(loop)),
          speaker_socket_(std::move(speaker_socket)),
          call_(std::move(call)),
          result_(std::move(result)),
          finished_(std::move(finished)) {}

    // Text goes out to the listeners before any synthesis begins, so nobody waits for audio to
    // read the translation.
    void run() {
        Json deliveries = Json::array();
        // Listeners are grouped by (language, text) in the order of their first translation.
        std::vector<SpeechGroup> groups;
        // Maps to a position in the vector, not to an element's address, because push_back may
        // move the elements. Translations en "Hi", de "Hallo", en "Hi" give group 0 with two
        // sockets and group 1 with one.
        std::map<std::pair<std::string, std::string>, std::size_t> group_of;
        for (const auto& translation : result_.translations()) {
            auto socket = services_->connections->get(call_->call_id(), translation.participant_id());
            bool delivered = false;
            if (open(socket)) {
                Json ready = Json::object();
                ready["type"] = "translation.ready";
                ready["speaker_id"] = result_.speaker_id_as_string();
                ready["source_language_code"] = result_.source_language_code();
                ready["recognized_text"] = result_.recognized_text();
                ready["target_language_code"] = translation.target_language_code();
                ready["translated_text"] = translation.translated_text();
                ready["total_duration_seconds"] = result_.total_duration_seconds();
                ready["metadata"] = translation.get_metadata();
                // Tells the listener where to expect the speech: a path means a file exists
                // already, otherwise it comes as chunks over this socket.
                ready["audio_delivery"] = translation.translated_audio_path() ? "file" : "websocket_stream";
                socket->send_text(ready.dump());
                delivered = true;
            }
            Json record = Json::object();
            record["participant_id"] = translation.participant_id_as_string();
            record["delivered"] = delivered;
            // Still false for each listener, because this report goes to the speaker before the
            // first stream is started.
            record["audio_streamed"] = false;
            deliveries.push_back(std::move(record));
            // A listener who did not get the text joins no group, so no speech is synthesised for
            // them alone.
            if (!delivered) continue;
            const auto key = std::make_pair(translation.target_language_code(), translation.translated_text());
            auto found = group_of.find(key);
            if (found == group_of.end()) {
                found = group_of.emplace(key, groups.size()).first;
                // The spoken language's name is taken from the first listener of the group; those
                // who join later share it.
                groups.push_back(SpeechGroup{key.first, key.second, language_name(translation), {}});
            }
            groups[found->second].sockets.push_back(std::move(socket));
        }
        // The speaker may have left during processing. Their report is then skipped, and the
        // listeners still get their speech.
        if (auto speaker = speaker_socket_.lock()) {
            Json completed = Json::object();
            completed["type"] = "audio.turn.completed";
            completed["result"] = result_.to_dict();
            completed["deliveries"] = std::move(deliveries);
            completed["streaming_tts"] = services_->speech != nullptr;
            speaker->send_text(completed.dump());
        }
        groups_ = std::move(groups);
        next_group();
    }

private:
    // A participant who has left, or whose lookup throws, must not stop the delivery, so the
    // language code stands in for the name.
    std::string language_name(const application::ParticipantTranslation& translation) const {
        try {
            const auto listener = call_->participant_manager()->get(translation.participant_id());
            if (listener) return listener->language()->english_name();
        } catch (const std::exception&) {
        }
        return translation.target_language_code();
    }

    // The keys shared by the stream messages. The source language is added for the start message
    // alone; chunk, end and failure messages go without it.
    Json stream_keys(const char* type, const SpeechGroup& group) const {
        Json message = Json::object();
        message["type"] = type;
        message["speaker_id"] = result_.speaker_id_as_string();
        if (std::string_view(type) == "translation.audio.stream.start") {
            message["source_language_code"] = result_.source_language_code();
        }
        message["target_language_code"] = group.target_language_code;
        return message;
    }

    // Starts one stream and returns; on_end calls back here for the following group, so two
    // syntheses of one delivery do not overlap. Without a speech service the delivery finishes at
    // once, whatever groups there are.
    void next_group() {
        if (next_ >= groups_.size() || !services_->speech) {
            finish();
            return;
        }
        SpeechGroup& group = groups_[next_++];
        Json start = stream_keys("translation.audio.stream.start", group);
        start["audio_format"] = StreamingTTSService::AUDIO_FORMAT;
        start["sample_rate"] = StreamingTTSService::SAMPLE_RATE;
        start["channels"] = StreamingTTSService::CHANNELS;
        start["sample_width_bytes"] = StreamingTTSService::SAMPLE_WIDTH_BYTES;
        const std::string start_text = start.dump();
        // Listeners may have closed while earlier groups were streaming. A group left empty by
        // this is passed over without a start message or a synthesis.
        keep_open(group);
        for (const auto& socket : group.sockets) socket->send_text(start_text);
        if (group.sockets.empty()) {
            next_group();
            return;
        }
        chunks_ = 0;
        audio_bytes_ = 0;
        // The callbacks hold the delivery through this pointer, which keeps it alive while the
        // speech is being made.
        auto self = shared_from_this();
        // next_ already points past the group being streamed, so with next_ at 1 the callbacks are
        // given index 0.
        const std::size_t index = next_ - 1;
        stream_ = services_->speech->stream(
            loop_, group.translated_text, group.language_name,
            [self, index](const StreamingTTSChunk& chunk) { self->on_chunk(index, chunk); },
            [self, index](std::exception_ptr error) { self->on_end(index, error); });
    }

    // Closed listeners are dropped before each chunk, so the audio goes on for those who remain
    // and is given up once none do.
    void on_chunk(std::size_t index, const StreamingTTSChunk& chunk) {
        SpeechGroup& group = groups_[index];
        ++chunks_;
        audio_bytes_ += chunk.size_bytes();
        keep_open(group);
        if (group.sockets.empty()) {
            // Nobody is left to hear it: the rest of the synthesis is given up, without an end.
            abandoned_ = true;
            // Cancelling does not start the next group by itself: that happens in on_end, which is
            // also where the abandoned mark is cleared.
            if (stream_) stream_->cancel();
            return;
        }
        Json message = stream_keys("translation.audio.chunk", group);
        add_chunk_fields(message, chunk);
        const std::string text = message.dump();
        // The text describes the audio bytes sent with it. It is rendered once and reused for each
        // listener of the group.
        for (const auto& socket : group.sockets) socket->send_text_then_binary(text, chunk.audio_data());
    }

    // Closes the current group whether its stream succeeded, failed or was abandoned, then moves
    // on: a failed synthesis costs its own listeners the rest of their audio but not the other
    // groups theirs.
    void on_end(std::size_t index, std::exception_ptr error) {
        SpeechGroup& group = groups_[index];
        stream_.reset();
        if (!abandoned_) {
            keep_open(group);
            Json message;
            if (error) {
                message = stream_keys("translation.audio.stream.failed", group);
                // The counts go with the failure too, telling a listener how much audio had come
                // through before it broke off.
                message["message"] = exception_text(error);
                message["chunks_count"] = chunks_;
                message["audio_bytes"] = audio_bytes_;
            } else {
                message = stream_keys("translation.audio.stream.end", group);
                message["chunks_count"] = chunks_;
                message["audio_bytes"] = audio_bytes_;
                message["audio_format"] = StreamingTTSService::AUDIO_FORMAT;
                message["sample_rate"] = StreamingTTSService::SAMPLE_RATE;
            }
            const std::string text = message.dump();
            for (const auto& socket : group.sockets) socket->send_text(text);
        }
        // The mark belongs to one stream. Left set, it would suppress the end message of the
        // following group.
        abandoned_ = false;
        next_group();
    }

    // A listener whose socket has closed is dropped from the rest of the stream.
    static void keep_open(SpeechGroup& group) {
        std::erase_if(group.sockets, [](const std::shared_ptr<WebSocketSession>& s) { return !open(s); });
    }

    void finish() {
        // The callback is taken out of the member before it runs, so a second call finds nothing
        // to do and whatever the callback holds is released when this returns.
        auto finished = std::move(finished_);
        finished_ = nullptr;
        if (finished) finished();
    }

    std::shared_ptr<const AudioTurnServices> services_;
    std::shared_ptr<TaskLoop> loop_;
    std::weak_ptr<WebSocketSession> speaker_socket_;
    domain::CallSessionPtr call_;
    AudioTurnTranslationResult result_;
    std::function<void()> finished_;
    std::vector<SpeechGroup> groups_;
    std::size_t next_ = 0;
    std::shared_ptr<StreamingTTSStream> stream_;
    // Both counters are set back to zero for each group, so the totals in an end message cover
    // that group's stream alone.
    long long chunks_ = 0;
    long long audio_bytes_ = 0;
    bool abandoned_ = false;
};

// A stale result is dropped; only the files it names (none for turns of this route) are removed.
void clean_up_stale(const AudioTurnTranslationResult& result) {
    // Several translations may name the same file; the set makes sure each path is removed once.
    std::set<std::string> paths;
    for (const auto& translation : result.translations()) {
        if (translation.translated_audio_path() && !translation.translated_audio_path()->empty()) {
            paths.insert(*translation.translated_audio_path());
        }
    }
    for (const auto& path : paths) {
        // With an error code the removal does not throw on a file system error: a file that is
        // gone already or cannot be deleted is passed over.
        std::error_code ignored;
        fs::remove(path, ignored);
    }
}

}  // namespace

// Builds what the connections share. Without settings there is no speech service, so translations
// are delivered as text only; the partial services are created either way and asked later whether
// they are configured.
std::shared_ptr<const AudioTurnServices> AudioTurnServices::create(
    std::shared_ptr<AudioTurnProcessorRegistry> processor_registry, std::shared_ptr<AudioConnectionRegistry> connections,
    std::chrono::milliseconds realtime_flush_timeout, std::size_t turn_workers) {
    if (!connections) throw TypeError("connection_registry must be an instance of AudioConnectionRegistry.");
    auto services = std::make_shared<AudioTurnServices>();
    services->processor_registry =
        processor_registry ? std::move(processor_registry) : std::make_shared<AudioTurnProcessorRegistry>();
    const auto& settings = services->processor_registry->settings();
    services->partial_transcription = std::make_shared<PartialTranscriptionService>(settings);
    services->partial_translation = std::make_shared<PartialTranslationService>(settings);
    if (settings) {
        services->speech = std::make_shared<StreamingTTSService>(settings);
        services->speech_streams = std::make_shared<StreamingTTSQueue>(services->speech, connections);
        // The realtime socket loop is made only when there is a key to connect with; with a blank
        // one the pointer stays null and is passed on like that.
        if (!text::is_blank(settings->api_key())) {
            services->realtime_sockets = std::make_shared<infrastructure::openai::RealtimeSocketLoop>("openai-stt");
        }
    }
    services->realtime_flush_timeout = realtime_flush_timeout;
    // Moved only now because the speech queue above still needed its own copy of the pointer.
    services->connections = std::move(connections);
    // A request for 0 workers becomes 1, since a pool without threads would never run the turns
    // queued on it.
    services->turn_workers = std::make_shared<WorkerPool>(std::max<std::size_t>(1, turn_workers), "audio-turn",
                                                          TURN_WORK_QUEUE);
    return services;
}

// buffer_ is built from services_, so services_ has to be declared ahead of it: members are
// initialised in the order of declaration, not in the order of this list.
AudioTurnConnection::AudioTurnConnection(std::shared_ptr<const AudioTurnServices> services,
                                         std::shared_ptr<TaskLoop> loop, std::weak_ptr<WebSocketSession> socket,
                                         AudioTurnSpeaker speaker)
    : services_(std::move(services)),
      loop_(std::move(loop)),
      socket_(std::move(socket)),
      speaker_(std::move(speaker)),
      buffer_(services_->turn_directory) {
    processing_ = AudioTurnProcessingSession::create(loop_);
    partial_ = PartialTranscriptionSession::create(services_->partial_transcription, loop_,
                                                   speaker_.participant->language()->transcription_code());
    // The pipeline is chosen once, here. From then on a set streaming_ means realtime and a null
    // one means classic, and the other methods test just that.
    if (speaker_.call->conversation()->translation_mode().is_realtime()) start_realtime();
}

// Runs inside the constructor, where weak_from_this() is still empty. The ports therefore capture
// copies of the ids and shared pointers they need instead of the connection itself.
void AudioTurnConnection::start_realtime() {
    translation_ = PartialTranslationSession::create(services_->partial_translation, loop_);
    committed_ = std::make_shared<CommittedTranscriptionSession>();

    const auto services = services_;
    const auto call = speaker_.call;
    const auto call_id = speaker_.call_id;
    const auto speaker_id = speaker_.participant_id;
    const std::string source_language = speaker_.participant->language_code();
    const auto loop = loop_;
    RealtimeTurnPorts ports;
    ports.send_own = [socket = socket_](Json message) {
        if (auto own = socket.lock()) own->send_text(message.dump());
    };
    ports.route = [call, speaker_id] {
        // The speaker as the call knows it now (its language may have been swapped meanwhile).
        const auto speaker = call->participant_manager()->get(speaker_id);
        return std::make_shared<const application::AudioTurnRoute>(speaker, speaker->language(),
                                                                   call->get_translation_recipients(speaker_id),
                                                                   call->get_target_languages(speaker_id));
    };
    ports.send_to_listener = [services, call_id](const domain::ParticipantId& listener, const Json& message) {
        // A socket that is closing gets nothing more, and so no speech either.
        const auto socket = services->connections->get(call_id, listener);
        // The false result tells the caller that this listener did not get the message.
        if (!socket || !socket->is_open()) return false;
        socket->send_text(message.dump());
        return true;
    };
    // A listener who can no longer be looked up yields nullopt, so an exception does not travel
    // through the streaming code.
    ports.listener_language_name = [call](const domain::ParticipantId& listener) -> std::optional<std::string> {
        try {
            return call->participant_manager()->get(listener)->language()->english_name();
        } catch (const std::exception&) {
            return std::nullopt;
        }
    };
    // Without a speech queue the port is left unset, which is how the streaming object learns that
    // nothing can be spoken.
    if (services_->speech_streams) {
        ports.speak = [services, call_id, speaker_id, source_language, loop](const RealtimeTurnPorts::SpeechRequest& r) {
            services->speech_streams->enqueue(
                StreamingTTSRequest(call_id, r.listener, speaker_id, source_language, r.target_language_code,
                                    r.target_language_name, r.text, "committed_segment", r.segment_number, r.revision,
                                    r.turn_number),
                *loop);
        };
    }
    RealtimeTurnStreaming::Options options;
    // Without settings the key and the model keep the defaults of Options; the flush timeout is
    // set in either case.
    if (const auto& settings = services_->processor_registry->settings()) {
        options.api_key = settings->api_key();
        options.transcription_model = settings->speech_recognition().realtime_model;
    }
    options.flush_timeout = services_->realtime_flush_timeout;
    // The partial, translation and committed sessions are shared with the streaming object, while
    // the connection still starts their turns in start_turn and closes them in teardown.
    streaming_ = RealtimeTurnStreaming::create(
        loop_, services_->realtime_sockets,
        RealtimeTurnIdentity{speaker_.participant_id, std::string(speaker_.participant->role_as_string()),
                             speaker_.participant->language_code(),
                             speaker_.participant->language()->transcription_code()},
        std::move(ports), partial_, translation_, committed_, std::move(options));
}

void AudioTurnConnection::open(std::function<void()> done) {
    if (streaming_) {
        streaming_->open(std::move(done));
    } else if (done) {
        // Posted rather than called, so on a classic connection the callback does not run inside
        // open() itself.
        loop_->post(std::move(done));
    }
}

// Connections have to be created here: the previews in audio_frame use weak_from_this(), which
// works only for an object owned by a shared_ptr. The services are checked first because the turn
// pool is read from them.
std::shared_ptr<AudioTurnConnection> AudioTurnConnection::create(std::shared_ptr<const AudioTurnServices> services,
                                                                 std::shared_ptr<TaskLoop> loop,
                                                                 std::weak_ptr<WebSocketSession> socket,
                                                                 AudioTurnSpeaker speaker) {
    if (!services) throw TypeError("services must be an instance of AudioTurnServices.");
    if (!loop) throw TypeError("loop must be an instance of TaskLoop.");
    // The turns' blocking work waits on the turn pool, never on the loop's own workers.
    if (services->turn_workers) loop = make_pooled_task_loop(std::move(loop), services->turn_workers);
    return std::shared_ptr<AudioTurnConnection>(
        new AudioTurnConnection(std::move(services), std::move(loop), std::move(socket), std::move(speaker)));
}

bool AudioTurnConnection::audio_processing_configured() const { return services_->processor_registry->is_configured(); }
bool AudioTurnConnection::partial_transcription_configured() const {
    return services_->partial_transcription->is_configured();
}
bool AudioTurnConnection::partial_translation_configured() const {
    return services_->partial_translation->is_configured();
}
bool AudioTurnConnection::streaming_tts_configured() const { return services_->speech != nullptr; }
bool AudioTurnConnection::realtime_transcription_connected() const {
    return streaming_ && streaming_->realtime_transcription_connected();
}

// A socket that has gone makes this a quiet no-op, so callers need not check before they report.
void AudioTurnConnection::send_own(const Json& message) const {
    if (auto socket = socket_.lock()) socket->send_text(message.dump());
}

void AudioTurnConnection::send_error(const std::string& code, const std::string& message) const {
    Json payload = Json::object();
    payload["type"] = "error";
    payload["error"] = code;
    payload["message"] = message;
    send_own(payload);
}

// Read from the participant each time, so a language changed during the call shows up in the next
// message.
Json AudioTurnConnection::speaker_keys() const {
    Json keys = Json::object();
    keys["speaker_id"] = speaker_.participant_id.as_string();
    keys["speaker_role"] = speaker_.participant->role_as_string();
    keys["source_language_code"] = speaker_.participant->language_code();
    return keys;
}

void AudioTurnConnection::start_turn(const Json& message) {
    // A turn counts as running once it holds audio. A second start before the first frame is
    // accepted and begins the turn anew with a new number.
    if (!buffer_.is_empty()) {
        send_error("audio_turn_in_progress", "Current audio turn must be stopped before starting another turn.");
        return;
    }
    try {
        const auto format = message.find("format");
        if (format == message.end()) {
            // A start without a format keeps the extension the buffer already has, passing it
            // through the same setter as one that was sent.
            buffer_.set_file_extension(buffer_.file_extension());
        } else if (!format->is_string()) {
            throw TypeError("file_extension must be a string.");
        } else {
            buffer_.set_file_extension(format->get<std::string>());
        }
    } catch (const Error& e) {
        send_error("invalid_audio_format", e.what());
        return;
    }
    // Reached only after the refusals above, so a rejected start leaves the processing of the
    // previous turn untouched.
    const auto interruption = processing_->begin_turn();
    if (interruption.interrupted()) {
        Json interrupted = Json::object();
        interrupted["type"] = "audio.processing.interrupted";
        interrupted["reason"] = "new_audio_turn_started";
        interrupted["generation"] = interruption.generation();
        interrupted["interrupted_tasks_count"] = interruption.interrupted_tasks_count();
        send_own(interrupted);
    }
    // The partial session hands out the turn number, and the others are given the same one, so the
    // messages about one turn carry one number.
    const long long turn_number = partial_->start_turn();
    if (streaming_) {
        streaming_->begin_turn(turn_number, buffer_.input_format());
        translation_->start_turn(turn_number);
        committed_->start_turn(turn_number);
    }
    Json started = Json::object();
    started["type"] = "audio.turn.started";
    started["audio_format"] = buffer_.file_extension();
    started["turn_number"] = turn_number;
    started["processing_generation"] = interruption.generation();
    send_own(started);
}

void AudioTurnConnection::audio_frame(const std::string& bytes) {
    if (bytes.empty()) {
        send_error("empty_audio_chunk", "Audio chunk cannot be empty.");
        return;
    }
    try {
        // Called for its refusal alone; its result is not used. Coming before the append, it keeps
        // a refused frame out of the recording.
        speaker_.call->resolve_speaker(speaker_.participant_id);
        buffer_.append(bytes);
    } catch (const IoError&) {
        // A failed write is no refusal of this one frame, so it goes on to the caller. The errors
        // handled below are answered with a message, and the connection carries on.
        throw;
    } catch (const StateError& e) {
        send_error("audio_chunk_rejected", e.what());
        return;
    } catch (const ValueError& e) {
        send_error("audio_chunk_rejected", e.what());
        return;
    } catch (const TypeError& e) {
        send_error("audio_chunk_rejected", e.what());
        return;
    } catch (const NotFoundError& e) {
        send_error("audio_chunk_rejected", e.what());
        return;
    }
    // Sent after the append, so the totals include this frame: the third frame of 640 bytes is
    // reported as sequence 3 with total_bytes 1920.
    send_acknowledgement(bytes.size());
    if (streaming_) {
        // In realtime mode the frame goes to the live transcription, and the return skips the
        // snapshot preview, which serves classic turns.
        streaming_->feed(ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), buffer_);
        return;
    }
    // The preview reads the turn as it is now straight from its file: nothing is copied here.
    if (const auto snapshot = buffer_.snapshot()) {
        // A preview may finish after the connection has gone. The weak pointer lets it be dropped
        // then, instead of keeping the connection alive for it.
        std::weak_ptr<AudioTurnConnection> weak = weak_from_this();
        partial_->schedule(*snapshot, buffer_.file_extension(), [weak](const PartialTranscriptionResult& result) {
            if (auto self = weak.lock()) self->preview(result);
        });
    }
}

void AudioTurnConnection::send_acknowledgement(std::size_t chunk_bytes) {
    // Fifty times a second per speaker: the message is written out directly, the speaker's keys
    // rendered once (again only when the speaker's language or role changes).
    const std::string role(speaker_.participant->role_as_string());
    const std::string language = speaker_.participant->language_code();
    // The empty test covers the first frame, before anything has been rendered.
    if (role != acknowledged_role_ || language != acknowledged_language_ || speaker_tail_.empty()) {
        acknowledged_role_ = role;
        acknowledged_language_ = language;
        speaker_tail_ = speaker_keys().dump();
        speaker_tail_.erase(0, 1);  // the object's opening brace: the keys follow the others'
    }
    std::string message = R"({"type":"audio.chunk.received","sequence":)";
    // The fixed text still to be added takes 31 characters, which leaves 49 of the 80 for the
    // three numbers, so the string does not have to grow piece by piece.
    message.reserve(message.size() + 80 + speaker_tail_.size());
    message += std::to_string(buffer_.chunks_count());
    message += R"(,"chunk_bytes":)";
    message += std::to_string(chunk_bytes);
    message += R"(,"total_bytes":)";
    message += std::to_string(buffer_.size_bytes());
    message += ',';
    // The tail kept its closing brace when the opening one was cut off, and that brace closes the
    // whole message.
    message += speaker_tail_;
    if (auto socket = socket_.lock()) socket->send_text(std::move(message));
}

// The stable and unstable parts are sent beside the full text, and the revision and turn number
// let the client tell an older preview from a newer one.
void AudioTurnConnection::preview(const PartialTranscriptionResult& result) const {
    Json partial = Json::object();
    partial["type"] = "audio.transcription.partial";
    const Json speaker = speaker_keys();
    for (const auto& [key, value] : speaker.items()) partial[key] = value;
    partial["text"] = result.text();
    partial["stable_text"] = result.stable_text();
    partial["unstable_text"] = result.unstable_text();
    partial["has_stable_text"] = result.has_stable_text();
    partial["revision"] = result.revision();
    partial["turn_number"] = result.turn_number();
    send_own(partial);
}

// Ends the turn in three steps: the buffer becomes a recording, the client learns of it, and the
// pipeline chosen for the connection takes over. If finalising fails, neither the ready message
// nor any processing follows.
void AudioTurnConnection::stop_turn() {
    if (buffer_.is_empty()) {
        send_error("empty_audio_turn", "Audio turn does not contain audio chunks.");
        return;
    }
    // Read before finalize, while the buffer still holds the turn these numbers describe.
    const std::size_t chunks_count = buffer_.chunks_count();
    const std::int64_t total_bytes = buffer_.size_bytes();
    fs::path recording_path;
    try {
        recording_path = buffer_.finalize(speaker_.call_id.as_string(), speaker_.participant_id.as_string());
    } catch (const Error& e) {
        send_error("audio_turn_finalize_failed", e.what());
        return;
    }
    std::string audio_format = recording_path.extension().string();
    // The path's extension includes its dot: ".wav" becomes "wav", and a file without an extension
    // gives an empty format.
    if (!audio_format.empty() && audio_format.front() == '.') audio_format.erase(0, 1);
    Json ready = Json::object();
    ready["type"] = "audio.turn.ready";
    ready["call_id"] = speaker_.call_id.as_string();
    ready["participant_id"] = speaker_.participant_id.as_string();
    ready["speaker_role"] = speaker_.participant->role_as_string();
    ready["source_language_code"] = speaker_.participant->language_code();
    ready["recording_path"] = recording_path.string();
    ready["audio_format"] = audio_format;
    ready["chunks_count"] = chunks_count;
    ready["total_bytes"] = total_bytes;
    ready["processing_generation"] = processing_->generation();
    ready["translation_pipeline"] = streaming_ ? "realtime_incremental" : "classic_final_turn";
    send_own(ready);
    if (streaming_) {
        // The connection reads nothing further until the turn's last pieces are translated:
        // frames sent meanwhile wait in the socket, in order.
        auto hold = std::make_shared<ReadingHold>();
        // With the socket already gone the hold stays a default one, and the callback below
        // releases it all the same.
        if (auto socket = socket_.lock()) *hold = socket->hold_reading();
        // Reading resumes only when the streaming object calls this callback, so it has to be
        // called at the end of the turn in failure as in success. The shared pointer keeps the
        // hold alive until then.
        streaming_->finish_turn(RealtimeTurnEnd{static_cast<long long>(chunks_count), total_bytes,
                                                processing_->generation(), recording_path, audio_format},
                                [hold] { hold->release(); });
        return;
    }
    start_processing(recording_path, chunks_count, total_bytes);
}

void AudioTurnConnection::start_processing(const fs::path& recording_path, std::size_t chunks_count,
                                           std::int64_t total_bytes) {
    // The whole recording is about to be transcribed, so previews of this turn are ended before
    // the client is told that processing has begun.
    partial_->finish_turn();
    Json processing = Json::object();
    processing["type"] = "audio.turn.processing";
    processing["participant_id"] = speaker_.participant_id.as_string();
    processing["processing_generation"] = processing_->generation();
    send_own(processing);

    const std::string path_text = recording_path.string();
    std::weak_ptr<WebSocketSession> speaker_socket = socket_;
    // Captures the weak socket and the path but not the connection, so a failure that arrives
    // after the speaker has left finds no socket and does nothing.
    const auto fail = [speaker_socket, path_text](const std::string& message) {
        if (auto socket = speaker_socket.lock()) {
            Json failed = Json::object();
            failed["type"] = "audio.turn.failed";
            failed["error"] = "audio_turn_processing_failed";
            failed["message"] = message;
            failed["recording_path"] = path_text;
            socket->send_text(failed.dump());
        }
    };
    try {
        // May throw, like the creation of the turn below. The catch at the end then sends the same
        // failure message the asynchronous path would, so the client handles one kind.
        auto processor = services_->processor_registry->get_or_create(speaker_.call);
        std::string audio_format = recording_path.extension().string();
        if (!audio_format.empty() && audio_format.front() == '.') audio_format.erase(0, 1);
        Json metadata = Json::object();
        metadata["transport"] = "websocket";
        metadata["call_id"] = speaker_.call_id.as_string();
        metadata["audio_format"] = audio_format;
        metadata["chunks_count"] = chunks_count;
        metadata["total_bytes"] = total_bytes;
        metadata["processing_generation"] = processing_->generation();
        metadata["streaming_tts"] = services_->speech != nullptr;
        metadata["translation_pipeline"] = "classic_final_turn";
        // Held by a shared pointer so that the work below owns the turn after this method has
        // returned.
        auto turn = std::make_shared<application::IncomingAudioTurn>(
            application::IncomingAudioTurn::create(speaker_.participant_id, path_text, metadata));
        auto services = services_;
        auto loop = loop_;
        auto call = speaker_.call;
        // The work's outcome goes to one of three handlers: a current result is delivered, an
        // error is reported to the speaker, and a result overtaken by a newer turn only has its
        // files removed. The delivery receives the finished callback because its speech streams
        // outlast the handler.
        processing_->start_processing(
            // The processor is the turn's own: releasing the call's processor meanwhile leaves it be.
            [processor, turn] { return processor->process(*turn); },
            [services, loop, speaker_socket, call](AudioTurnTranslationResult result, std::function<void()> finished) {
                // No variable keeps this pointer. While speech is streamed the callbacks hold the
                // delivery; with nothing to stream it is gone once run() has returned.
                std::make_shared<ClassicDelivery>(services, loop, speaker_socket, call, std::move(result),
                                                  std::move(finished))
                    ->run();
            },
            [fail](std::exception_ptr error) { fail(exception_text(error)); },
            [](const AudioTurnTranslationResult& result) { clean_up_stale(result); });
    } catch (const std::exception& e) {
        fail(e.what());
    }
}

void AudioTurnConnection::teardown(std::function<void()> done) {
    // These two exist on each connection and are closed first, before the shared steps; the three
    // sessions below are set in realtime mode only, hence their null checks.
    processing_->close();
    partial_->close();
    // Each step runs whatever an earlier one did.
    const auto step = [this](const char* what, const std::function<void()>& run) {
        try {
            run();
        } catch (const std::exception& e) {
            turn_log().warning(std::string(what) + " of call " + speaker_.call_id.as_string() + " failed: " + e.what());
        }
    };
    if (translation_) step("closing the translation", [&] { translation_->close(); });
    if (streaming_) step("closing the realtime transcription", [&] { streaming_->close(); });
    if (committed_) step("closing the committed transcription", [&] { committed_->close(); });
    try {
        // Discards the audio of a turn that was started but never stopped. A failure is logged and
        // does not keep the callback below from being posted.
        buffer_.clear();
    } catch (const std::exception& e) {
        turn_log().warning("unfinished turn of call " + speaker_.call_id.as_string() + " was not removed: " + e.what());
    }
    // Posted last, so the caller hears of the end only after the sessions and the buffer have been
    // dealt with, and not from inside this call.
    if (done) loop_->post(std::move(done));
}

}  // namespace quorvel::backend
