/*
 * Speaks translated texts to listeners, one stream at a time for each listener. StreamingTTSQueue
 * finds or makes the session for a call and participant; the session queues the request under its
 * mutex and posts speak_next() to its loop if no worker is running. speak_next() announces a
 * stream, starts the synthesis and relays its chunks, and the stream's end callback reports the
 * outcome and goes through after_request() to the next request. close() raises generation_ to stop
 * the worker, cancels a stream in flight and ends in finish_close(). Where both locks are held,
 * the queue's is taken before the session's.
 */
#include "backend/realtime/listener_speech_streams.hpp"

#include <utility>

#include "common/errors.hpp"
#include "common/logger.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"

namespace quorvel::backend {

namespace {

// A function-local static is built on first use and only once, even when several threads get here
// together.
const Logger& logger() {
    static const Logger instance("[realtime-audio]");
    return instance;
}

std::string required(std::string_view value, const char* name) {
    std::string trimmed = text::strip(value);
    if (trimmed.empty()) throw ValueError(std::string(name) + " cannot be empty.");
    return trimmed;
}

// An absent number passes through unchecked; only a given one must be above zero.
std::optional<long long> positive(std::optional<long long> value, const char* name) {
    if (value && *value <= 0) throw ValueError(std::string(name) + " must be greater than zero.");
    return value;
}

// Writes an explicit null for an absent number, so the key is present in each message either way.
Json number_or_null(const std::optional<long long>& value) {
    return value ? Json(*value) : Json(nullptr);
}

}  // namespace

// The checks run inside the initializer list, in the order the members are declared, so a bad
// value throws before a request exists and the first bad one names the error.
StreamingTTSRequest::StreamingTTSRequest(domain::CallId call, domain::ParticipantId participant,
                                         domain::ParticipantId speaker, std::string_view source_code,
                                         std::string_view target_code, std::string_view target_name,
                                         std::string_view spoken, std::string_view scope,
                                         std::optional<long long> segment, std::optional<long long> rev,
                                         std::optional<long long> turn)
    : call_id(std::move(call)),
      participant_id(std::move(participant)),
      speaker_id(std::move(speaker)),
      source_language_code(required(source_code, "source_language_code")),
      target_language_code(required(target_code, "target_language_code")),
      target_language_name(required(target_name, "target_language_name")),
      text(required(spoken, "text")),
      stream_scope(required(scope, "stream_scope")),
      segment_number(positive(segment, "segment_number")),
      revision(positive(rev, "revision")),
      turn_number(positive(turn, "turn_number")) {}

// ---- one listener ---------------------------------------------------------------------------------

// What one stream has sent so far.
struct StreamingTTSSession::Progress {
    // Both counters go up before the send, so a failure message includes the chunk whose send
    // raised.
    long long chunks = 0;
    long long bytes = 0;
    bool stopped = false;        // nothing more goes out for this stream, not even its end
    std::exception_ptr failure;  // a send that raised: the stream ends with a failure message
};

StreamingTTSSession::StreamingTTSSession(std::shared_ptr<const StreamingTTSService> service,
                                         std::shared_ptr<AudioConnectionRegistry> connection_registry,
                                         domain::CallId call_id, domain::ParticipantId participant_id,
                                         std::shared_ptr<TaskLoop> loop)
    : service_(std::move(service)),
      registry_(std::move(connection_registry)),
      call_id_(std::move(call_id)),
      participant_id_(std::move(participant_id)),
      loop_(std::move(loop)) {
    // The checks read the members because the parameters have already been moved from.
    if (!service_) throw TypeError("service must be an instance of StreamingTTSService.");
    if (!registry_) throw TypeError("connection_registry must be an instance of AudioConnectionRegistry.");
    if (!loop_) throw TypeError("loop must be an instance of TaskLoop.");
}

bool StreamingTTSSession::is_closed() const {
    std::lock_guard lock(mutex_);
    return closing_ || closed_;
}

// Callable from any thread. worker_running_ allows one chain of speak_next() calls at a time,
// which is what keeps the streams in order. The session must be owned by a shared_ptr, since the
// posted task holds one to keep it alive.
bool StreamingTTSSession::enqueue(StreamingTTSRequest request) {
    if (request.call_id != call_id_ || request.participant_id != participant_id_) {
        throw ValueError("request identity does not belong to this session.");
    }
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        if (closing_ || closed_) return false;
        waiting_.push_back(std::move(request));
        // The running worker comes back to waiting_ after its current request, so a second post
        // would start a parallel stream.
        if (worker_running_) return true;
        worker_running_ = true;
        generation = generation_;
    }
    // Posted after the lock is released. If close() slips in between, the generation no longer
    // matches and speak_next() returns at once.
    loop_->post([self = shared_from_this(), generation] { self->speak_next(generation); });
    return true;
}

// Takes the lock itself, so it must not be called with mutex_ held: std::mutex is not recursive.
bool StreamingTTSSession::stopping(std::uint64_t generation) const {
    std::lock_guard lock(mutex_);
    return closing_ || closed_ || generation != generation_;
}

// Builds the fields shared by the start, chunk, end and failure messages; stream_id ties those of
// one stream together. Callers add their own fields to the result.
Json StreamingTTSSession::stream_message(const StreamingTTSRequest& request, std::string_view type,
                                         const std::string& stream_id) const {
    Json message = Json::object();
    message["type"] = type;
    message["stream_id"] = stream_id;
    message["speaker_id"] = request.speaker_id.as_string();
    message["source_language_code"] = request.source_language_code;
    message["target_language_code"] = request.target_language_code;
    message["stream_scope"] = request.stream_scope;
    message["segment_number"] = number_or_null(request.segment_number);
    message["revision"] = number_or_null(request.revision);
    message["turn_number"] = number_or_null(request.turn_number);
    return message;
}

// Runs on the loop and handles at most one request. Each path that takes a request leads to
// after_request(), directly or from the stream's end callback; a path that skipped it would leave
// worker_running_ set and the queue stuck.
void StreamingTTSSession::speak_next(std::uint64_t generation) {
    std::optional<StreamingTTSRequest> next;
    {
        std::lock_guard lock(mutex_);
        if (closing_ || closed_ || generation != generation_) return;
        if (waiting_.empty()) {
            // Cleared under the same lock that saw the queue empty. An enqueue() is therefore
            // either seen here or finds the flag down and posts a new worker, so no request is
            // left lying.
            worker_running_ = false;
            return;
        }
        next.emplace(std::move(waiting_.front()));
        waiting_.pop_front();
    }
    // Shared because both stream callbacks use the request after this function has returned.
    auto request = std::make_shared<const StreamingTTSRequest>(std::move(*next));
    const std::string stream_id = Uuid::random_v4().hex();
    Json start = stream_message(*request, "translation.audio.stream.start", stream_id);
    start["audio_format"] = std::string(StreamingTTSService::AUDIO_FORMAT);
    start["sample_rate"] = StreamingTTSService::SAMPLE_RATE;
    start["channels"] = StreamingTTSService::CHANNELS;
    start["sample_width_bytes"] = StreamingTTSService::SAMPLE_WIDTH_BYTES;
    // Stays false both when the registry reports no delivery and when the send throws, so the two
    // cases share the path below.
    bool delivered = false;
    try {
        delivered = registry_->send_json(call_id_, participant_id_, start);
    } catch (const std::exception& e) {
        logger().warning(std::string("speech stream could not start: ") + e.what());
    }
    if (!delivered) {
        // The start is tried first, so that a listener without a socket costs no synthesis.
        after_request(generation);
        return;
    }

    // One object for both callbacks: the chunk callback records what happened and the end callback
    // decides from it which message to send.
    auto progress = std::make_shared<Progress>();
    auto self = shared_from_this();
    // The first callback takes the audio pieces, the second the end of the stream. Both hold self,
    // so the session stays alive while a stream can still call back, even after the queue has let
    // go of it.
    current_ = service_->stream(
        loop_, request->text, request->target_language_name,
        [self, request, stream_id, progress, generation](const StreamingTTSChunk& chunk) {
            // Chunks that still arrive after a cancel are dropped here, so none follows the
            // decision to stop and the counters stay as they were.
            if (progress->stopped || progress->failure) return;
            if (self->stopping(generation)) {
                // Closed: the stream ends here, as a cancellation, without an end or failure.
                progress->stopped = true;
                if (self->current_) self->current_->cancel();
                return;
            }
            ++progress->chunks;
            progress->bytes += static_cast<long long>(chunk.size_bytes());
            Json message = self->stream_message(*request, "translation.audio.chunk", stream_id);
            add_chunk_fields(message, chunk);
            try {
                if (!self->registry_->send_json_then_bytes(self->call_id_, self->participant_id_, message,
                                                           chunk.audio_data())) {
                    // The listener went away: nobody is left to tell.
                    progress->stopped = true;
                    if (self->current_) self->current_->cancel();
                }
            } catch (...) {
                // Kept instead of rethrown, so that the end callback can report it and the worker
                // still moves on to the next request.
                progress->failure = std::current_exception();
                if (self->current_) self->current_->cancel();
            }
        },
        [self, request, stream_id, progress, generation](std::exception_ptr error) {
            // Reset first, so that a close task running after this callback sees no stream in
            // flight and finishes at once instead of waiting for an end that has already passed.
            self->current_.reset();
            if (!progress->stopped && !self->stopping(generation)) {
                // The send's own exception comes before the stream's error, since the cancel that
                // followed it may have produced the latter.
                const std::exception_ptr failed = progress->failure ? progress->failure : error;
                Json message;
                if (failed) {
                    message = self->stream_message(*request, "translation.audio.stream.failed", stream_id);
                    message["message"] = exception_text(failed);
                    message["chunks_count"] = progress->chunks;
                    message["audio_bytes"] = progress->bytes;
                } else {
                    message = self->stream_message(*request, "translation.audio.stream.end", stream_id);
                    message["chunks_count"] = progress->chunks;
                    message["audio_bytes"] = progress->bytes;
                    message["audio_format"] = std::string(StreamingTTSService::AUDIO_FORMAT);
                    message["sample_rate"] = StreamingTTSService::SAMPLE_RATE;
                }
                // A failed send is only logged; after_request() below has to run either way or the
                // remaining requests would never be spoken.
                try {
                    self->registry_->send_json(self->call_id_, self->participant_id_, message);
                } catch (const std::exception& e) {
                    logger().warning(std::string("speech stream could not be ended: ") + e.what());
                }
            }
            self->after_request(generation);
        });
}

// Runs on the loop after a request is done with, whether or not it was spoken. It either completes
// a close that waited for the stream or goes on to the next request.
void StreamingTTSSession::after_request(std::uint64_t generation) {
    if (close_waits_for_stream_) {
        // close() was waiting for this stream's reading to end.
        close_waits_for_stream_ = false;
        finish_close();
        return;
    }
    // Through the loop rather than at once, so that a close posted meanwhile comes first and a long
    // run of undeliverable requests does not grow the stack.
    loop_->post([self = shared_from_this(), generation] { self->speak_next(generation); });
}

// The first call starts the close; a call during it only adds its handler to closed_handlers_, and
// a call afterwards has its handler posted. In each case the handler runs on the loop, once the
// session is closed.
void StreamingTTSSession::close(std::function<void()> done) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            // Posted rather than called, because mutex_ is held here and the calling thread need
            // not be the loop's.
            if (done) loop_->post(std::move(done));
            return;
        }
        if (done) closed_handlers_.push_back(std::move(done));
        if (closing_) return;
        closing_ = true;
        // A worker started with generation 0 now finds 1, so its next speak_next(0) returns
        // without taking a request or sending anything.
        ++generation_;
        waiting_.clear();
    }
    // current_ belongs to the loop, so the decision whether a stream must be waited for is made
    // there and not on the calling thread.
    loop_->post([self = shared_from_this()] {
        if (self->current_) {
            // Its reading thread gives up the response at its next piece; the stream's end (which
            // sends nothing now) finishes the close.
            self->current_->cancel();
            self->close_waits_for_stream_ = true;
            return;
        }
        self->finish_close();
    });
}

// Runs on the loop, once per session, because only the first close() posts the task that leads
// here.
void StreamingTTSSession::finish_close() {
    std::vector<std::function<void()>> handlers;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        worker_running_ = false;
        // Swapped out under the lock that sets closed_, so a handler passed to close() is either
        // in this batch or posted by the closed_ branch there.
        handlers.swap(closed_handlers_);
    }
    try {
        Json interrupted = Json::object();
        interrupted["type"] = "translation.audio.stream.interrupted";
        interrupted["reason"] = "session_closed";
        registry_->send_json(call_id_, participant_id_, interrupted);
    } catch (const std::exception& e) {
        logger().warning(std::string("speech stream interruption could not be sent: ") + e.what());
    }
    // Called without the lock, so a handler may call back into the session. They run even when the
    // notice could not be sent.
    for (auto& handler : handlers) handler();
}

// ---- all listeners --------------------------------------------------------------------------------

StreamingTTSQueue::StreamingTTSQueue(std::shared_ptr<const StreamingTTSService> service,
                                     std::shared_ptr<AudioConnectionRegistry> connection_registry)
    : service_(std::move(service)), registry_(std::move(connection_registry)) {
    if (!service_) throw TypeError("service must be an instance of StreamingTTSService.");
    if (!registry_) throw TypeError("connection_registry must be an instance of AudioConnectionRegistry.");
}

// Finding the session and handing over the request are separate steps. A close that begins between
// them makes the session's enqueue() return false, and that result is passed on.
bool StreamingTTSQueue::enqueue(StreamingTTSRequest request, TaskLoop& near) {
    std::shared_ptr<StreamingTTSSession> session;
    {
        std::lock_guard lock(mutex_);
        // Only a listener's connection removes its session, so one is made only while the listener
        // has a socket: a listener that never connects leaves none behind. The check is under the
        // lock, and a connection's end takes its socket out before it removes the session, so a
        // session made here is always removed again.
        if (!registry_->is_connected(request.call_id, request.participant_id)) return false;
        // Inserts an empty pointer for a listener not seen before; the next check fills it.
        auto& slot = sessions_[AudioConnectionKey{request.call_id, request.participant_id}];
        // A closing session takes no more requests, so it is replaced here; the old one finishes
        // on its own loop, kept alive by its posted tasks and stream callbacks.
        if (!slot || slot->is_closed()) {
            slot = std::make_shared<StreamingTTSSession>(service_, registry_, request.call_id, request.participant_id,
                                                         near.new_loop());
        }
        session = slot;
    }
    return session->enqueue(std::move(request));
}

// Takes the session out of the map under the lock but closes it after releasing it, so size()
// drops before the close has finished. Without a session, done(false) runs on the caller's thread
// before this returns.
void StreamingTTSQueue::remove(const domain::CallId& call_id, const domain::ParticipantId& participant_id,
                               std::function<void(bool removed)> done) {
    std::shared_ptr<StreamingTTSSession> session;
    {
        std::lock_guard lock(mutex_);
        const auto found = sessions_.find(AudioConnectionKey{call_id, participant_id});
        if (found != sessions_.end()) {
            // Moved out before the erase, which would otherwise drop the map's reference along
            // with the entry.
            session = std::move(found->second);
            sessions_.erase(found);
        }
    }
    if (!session) {
        if (done) done(false);
        return;
    }
    session->close([done = std::move(done)] {
        if (done) done(true);
    });
}

// Counts idle sessions too: one that has nothing left to speak stays in the map until remove() is
// called.
std::size_t StreamingTTSQueue::size() const {
    std::lock_guard lock(mutex_);
    return sessions_.size();
}

}  // namespace quorvel::backend
