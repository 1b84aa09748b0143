#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "backend/http/task_loop.hpp"
#include "backend/realtime/audio_connection_registry.hpp"
#include "backend/realtime/streaming_tts.hpp"
#include "common/json.hpp"
#include "domain/call/call_id.hpp"
#include "domain/call/participant_id.hpp"

namespace quorvel::backend {

// One text to speak to one listener.
struct StreamingTTSRequest {
    // Text fields are stored trimmed and must not be empty ("text cannot be empty."); the numbers,
    // when given, must be above zero ("revision must be greater than zero.").
    StreamingTTSRequest(domain::CallId call_id, domain::ParticipantId participant_id, domain::ParticipantId speaker_id,
                        std::string_view source_language_code, std::string_view target_language_code,
                        std::string_view target_language_name, std::string_view text,
                        std::string_view stream_scope = "translation", std::optional<long long> segment_number = {},
                        std::optional<long long> revision = {}, std::optional<long long> turn_number = {});

    domain::CallId call_id;
    domain::ParticipantId participant_id;  // the listener
    domain::ParticipantId speaker_id;
    std::string source_language_code;
    std::string target_language_code;
    std::string target_language_name;  // the English name the synthesis is told to speak
    std::string text;
    std::string stream_scope;
    std::optional<long long> segment_number;
    std::optional<long long> revision;
    std::optional<long long> turn_number;
};

// The serial speaker of one listener: its requests, from whichever speaker, become speech streams on
// the listener's socket one after the other, in arrival order, so that the client can play them back
// to back without mixing. The worker runs on a loop of its own, in step with no connection: the
// requests come from the speakers' connections, the close from the listener's, and the session
// outlives a connection of the listener that a newer one replaced.
class StreamingTTSSession : public std::enable_shared_from_this<StreamingTTSSession> {
public:
    // TypeErrors "service must be an instance of StreamingTTSService.", "connection_registry must be
    // an instance of AudioConnectionRegistry.", "loop must be an instance of TaskLoop.".
    StreamingTTSSession(std::shared_ptr<const StreamingTTSService> service,
                        std::shared_ptr<AudioConnectionRegistry> connection_registry, domain::CallId call_id,
                        domain::ParticipantId participant_id, std::shared_ptr<TaskLoop> loop);

    const domain::CallId& call_id() const { return call_id_; }
    const domain::ParticipantId& participant_id() const { return participant_id_; }

    // Thread-safe: true once close has begun.
    bool is_closed() const;
    // Thread-safe; never waits. False (the request is dropped) once closed; ValueError "request
    // identity does not belong to this session." for another call's or listener's request.
    bool enqueue(StreamingTTSRequest request);
    // Thread-safe. Drops what waits, stops the stream in flight without an end, tells the listener
    // once ("translation.audio.stream.interrupted", "session_closed") and closes for good; `done` runs
    // on the session's loop after the stream's reading has ended and the notice went out.
    void close(std::function<void()> done = {});

private:
    struct Progress;

    void speak_next(std::uint64_t generation);
    void after_request(std::uint64_t generation);
    bool stopping(std::uint64_t generation) const;
    void finish_close();
    Json stream_message(const StreamingTTSRequest& request, std::string_view type, const std::string& stream_id) const;

    std::shared_ptr<const StreamingTTSService> service_;
    std::shared_ptr<AudioConnectionRegistry> registry_;
    domain::CallId call_id_;
    domain::ParticipantId participant_id_;
    std::shared_ptr<TaskLoop> loop_;

    // Guards what other threads hand over; the stream in flight is the loop's alone.
    mutable std::mutex mutex_;
    std::deque<StreamingTTSRequest> waiting_;
    std::uint64_t generation_ = 0;  // raised by close: a worker of an older one stops at its next step
    bool worker_running_ = false;
    bool closing_ = false;
    bool closed_ = false;
    std::vector<std::function<void()>> closed_handlers_;

    // On the loop only.
    std::shared_ptr<StreamingTTSStream> current_;
    bool close_waits_for_stream_ = false;
};

// The listeners' speech sessions of the whole server, by call and participant: one shared speech
// service, every listener served side by side, each strictly in turn.
class StreamingTTSQueue {
public:
    StreamingTTSQueue(std::shared_ptr<const StreamingTTSService> service,
                      std::shared_ptr<AudioConnectionRegistry> connection_registry);

    const std::shared_ptr<const StreamingTTSService>& service() const { return service_; }

    // Thread-safe. Hands the request to its listener's session, made anew (on a loop of its own
    // beside `near`) when there is none or the one found is closing. False (nothing is spoken) when
    // the listener has no socket registered. A listener's connection takes its socket out of the
    // registry before it removes the listener's session.
    bool enqueue(StreamingTTSRequest request, TaskLoop& near);
    // Thread-safe. Takes the listener's session out and closes it: done(true) once closed, on the
    // session's loop; done(false) at once when there was none.
    void remove(const domain::CallId& call_id, const domain::ParticipantId& participant_id,
                std::function<void(bool removed)> done = {});

    std::size_t size() const;

private:
    std::shared_ptr<const StreamingTTSService> service_;
    std::shared_ptr<AudioConnectionRegistry> registry_;
    mutable std::mutex mutex_;
    std::unordered_map<AudioConnectionKey, std::shared_ptr<StreamingTTSSession>, AudioConnectionKeyHash> sessions_;
};

}  // namespace quorvel::backend
