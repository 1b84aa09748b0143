/*
 * Carries one speaker's turn from audio frames to translated text and speech for the listeners.
 * PCM frames go to a live transcription session whose windows are collected in `state_` and
 * batched for translation. When that session is not connected or the audio is compressed,
 * snapshots of the growing recording are transcribed and `committed_` picks out the confirmed
 * segments. Both paths meet in the translation session, whose results are sent out one listener at
 * a time. Calls run in the order open, begin_turn, feed per frame, finish_turn, and the turn's end
 * resets the shared state before the caller's `done` runs.
 */
#include "backend/realtime/realtime_turn_streaming.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "backend/realtime/audio_turn_buffer.hpp"
#include "backend/realtime/realtime_turn_text.hpp"
#include "common/errors.hpp"
#include "common/logger.hpp"
#include "common/text.hpp"
#include "infrastructure/openai/realtime_socket_loop.hpp"

namespace quorvel::backend {

namespace rt = realtime_text;

namespace {

// Built on first use, so it depends on no initialisation order between source files.
const Logger& logger() {
    static const Logger instance("[realtime-stt]");
    return instance;
}

// snprintf stops at the buffer size, so an oversized number is cut short rather than written past
// the end. For example, fixed(-0.1234, 3) gives "-0.123".
std::string fixed(double value, int decimals) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    return buffer;
}

// Blank parts are dropped before joining so that they leave no double spaces: " hello ", "  " and
// "world" become "hello world". A list with nothing but blanks gives an empty string, which
// callers read as nothing to send.
std::string joined_non_blank(const std::vector<std::string>& parts) {
    std::vector<std::string> kept;
    for (const auto& part : parts) {
        if (!text::is_blank(part)) kept.push_back(text::strip(part));
    }
    return text::strip(text::join(kept, " "));
}

// A piece whose route cannot be made (the call is no longer active, the speaker has gone) is not
// translated; the turn goes on.
template <typename F>
void quietly(F step) {
    // Exceptions outside these four types still reach the caller. Whatever the step did before it
    // threw stays done, so steps fetch the route before they change or send anything.
    try {
        step();
    } catch (const StateError&) {
    } catch (const TypeError&) {
    } catch (const ValueError&) {
    } catch (const NotFoundError&) {
    }
}

// A missing value becomes an explicit JSON null, so the key is still present in the message.
Json optional_json(const std::optional<std::string>& value) {
    return value ? Json(*value) : Json(nullptr);
}

}  // namespace

// Clears the texts of the previous turn, which finish() leaves in place. The previous window must
// go too, or the first window of this turn would be compared with words from the last one.
void RealtimeStreamingTurnState::start(long long turn) {
    active = true;
    turn_number = turn;
    segment_number = 0;
    previous_window_text.clear();
    source_segments.clear();
    pending_translation_segments.clear();
    pending_translation_started_at = 0.0;
}

// The whole turn so far, including pieces still waiting for translation, because on_window puts
// each new piece into both lists.
std::string RealtimeStreamingTurnState::committed_text() const {
    return joined_non_blank(source_segments);
}

std::string RealtimeStreamingTurnState::pending_translation_text() const {
    return joined_non_blank(pending_translation_segments);
}

// Rejects missing collaborators before anything is built. A null `socket_loop` is accepted, since
// open() then leaves live transcription out, and so are empty `speak` and `listener_language_name`
// ports, which deliver() checks before use. The object has to be owned by a shared_ptr because its
// callbacks are built on weak_from_this().
std::shared_ptr<RealtimeTurnStreaming> RealtimeTurnStreaming::create(
    std::shared_ptr<TaskLoop> loop, std::shared_ptr<infrastructure::openai::RealtimeSocketLoop> socket_loop,
    RealtimeTurnIdentity identity, RealtimeTurnPorts ports, std::shared_ptr<PartialTranscriptionSession> snapshots,
    std::shared_ptr<PartialTranslationSession> translation, std::shared_ptr<CommittedTranscriptionSession> committed,
    Options options, const MonotonicClock& clock) {
    if (!loop) throw TypeError("loop must be an instance of TaskLoop.");
    if (!snapshots) throw TypeError("snapshots must be an instance of PartialTranscriptionSession.");
    if (!translation) throw TypeError("translation must be an instance of PartialTranslationSession.");
    if (!committed) throw TypeError("committed must be an instance of CommittedTranscriptionSession.");
    if (!ports.send_own || !ports.route || !ports.send_to_listener) {
        throw TypeError("ports must give send_own, route and send_to_listener.");
    }
    return std::make_shared<RealtimeTurnStreaming>(std::move(loop), std::move(socket_loop), std::move(identity),
                                                   std::move(ports), std::move(snapshots), std::move(translation),
                                                   std::move(committed), std::move(options), clock);
}

// The clock is kept as a reference, so it must outlive this object.
RealtimeTurnStreaming::RealtimeTurnStreaming(std::shared_ptr<TaskLoop> loop,
                                             std::shared_ptr<infrastructure::openai::RealtimeSocketLoop> socket_loop,
                                             RealtimeTurnIdentity identity, RealtimeTurnPorts ports,
                                             std::shared_ptr<PartialTranscriptionSession> snapshots,
                                             std::shared_ptr<PartialTranslationSession> translation,
                                             std::shared_ptr<CommittedTranscriptionSession> committed, Options options,
                                             const MonotonicClock& clock)
    : loop_(std::move(loop)),
      socket_loop_(std::move(socket_loop)),
      identity_(std::move(identity)),
      ports_(std::move(ports)),
      snapshots_(std::move(snapshots)),
      translation_(std::move(translation)),
      committed_(std::move(committed)),
      options_(std::move(options)),
      clock_(clock) {}

// Common head of the delta, partial and committed messages; callers add their own fields to it.
Json RealtimeTurnStreaming::speaker_message(const char* type) const {
    Json message = Json::object();
    message["type"] = type;
    message["speaker_id"] = identity_.speaker_id.as_string();
    message["speaker_role"] = identity_.speaker_role;
    message["source_language_code"] = identity_.source_language_code;
    return message;
}

// Only tells the speaker; it changes no state, and the choice of another path is left to the
// caller. With `error` given, its three extra keys are present even if null; without it they are
// left out.
void RealtimeTurnStreaming::fallback(const std::string& reason, const std::string& message,
                                     const RealtimeTranscriptionError* error) const {
    Json notice = Json::object();
    notice["type"] = "realtime.transcription.fallback";
    notice["reason"] = reason;
    notice["message"] = message;
    if (error) {
        notice["code"] = optional_json(error->code);
        notice["error_type"] = optional_json(error->error_type);
        notice["sequence_number"] = error->sequence_number ? Json(*error->sequence_number) : Json(nullptr);
    }
    ports_.send_own(std::move(notice));
}

// Leaves `realtime_` empty when there is no usable key or socket loop, and the other methods read
// that as not connected.
void RealtimeTurnStreaming::open(std::function<void()> done) {
    const std::string key = options_.api_key ? text::strip(*options_.api_key) : std::string();
    if (key.empty() || !socket_loop_) {
        // Posted rather than called here, so the caller is not re-entered before open() has
        // returned.
        loop_->post(std::move(done));
        return;
    }
    // The session belongs to `realtime_` and keeps these callbacks, so a shared_ptr in them would
    // form a cycle and neither object would be freed.
    std::weak_ptr<RealtimeTurnStreaming> weak = weak_from_this();
    RealtimeTranscriptionSessionOptions o;
    o.api_key = key;
    o.language_code = identity_.transcription_code;
    o.transcription_model = options_.transcription_model;
    o.input_sample_rate = 16000;
    o.commit_interval_seconds = COMMIT_INTERVAL_SECONDS;
    // Neighbouring windows share this much audio so that a word cut at a boundary is heard whole
    // once. The words repeated because of it are taken out again in on_window.
    o.overlap_seconds = OVERLAP_SECONDS;
    o.noise_reduction = std::string("far_field");
    o.websocket = options_.websocket;
    o.on_delta = [weak](const RealtimeTranscriptionDelta& delta) {
        if (auto self = weak.lock()) self->on_delta(delta);
    };
    o.on_completed = [weak](const RealtimeTranscriptionCompleted& window) {
        if (auto self = weak.lock()) self->on_window(window);
    };
    o.on_error = [weak](const RealtimeTranscriptionError& error) {
        if (auto self = weak.lock()) self->fallback("openai_realtime_error", error.message, &error);
    };
    try {
        // If the constructor throws, `realtime_` stays empty and the connection uses snapshots.
        realtime_ = std::make_unique<RealtimeTranscriptionSession>(loop_, socket_loop_, std::move(o));
    } catch (const std::exception& e) {
        fallback("openai_realtime_connect_failed", e.what());
        loop_->post(std::move(done));
        return;
    }
    // `done` runs after a failure as well as a success, and even when this object is already gone,
    // so whoever waits for the opening is not left hanging.
    realtime_->connect([weak, done = std::move(done)](std::exception_ptr error) {
        // A session that could not connect is never opened again: the connection runs on snapshot
        // transcription from now on (it never reports connected).
        if (auto self = weak.lock(); self && error) self->fallback("openai_realtime_connect_failed", exception_text(error));
        done();
    });
}

// Asked again for each PCM frame and at the turn's end, so a connection lost in mid-turn sends the
// following frames to the snapshot path.
bool RealtimeTurnStreaming::realtime_transcription_connected() const {
    return realtime_ && realtime_->is_connected();
}

void RealtimeTurnStreaming::begin_turn(long long turn_number, const std::string& input_format) {
    // A compressed turn would reach the transcriber as noise and its garbage transcript would be
    // spoken: only raw PCM goes out as windows, anything else takes the snapshot path.
    pcm_turn_ = input_format == AudioTurnBuffer::RAW_PCM_FORMAT;
    // Runs before the early return below, so that the last turn's windows are ignored even if this
    // turn does not go live.
    state_.finish();
    fallback_text_.clear();
    // Leaves `state_` inactive, which is how finish_turn later knows to take the snapshot path.
    if (!realtime_transcription_connected()) return;
    try {
        // Also for a compressed turn: what an earlier turn left outstanding is given up now, so
        // that its lost window can hold back no later turn.
        realtime_->begin_turn();
        // Active only once the session has accepted the new turn; if it throws, windows and deltas
        // are ignored and the turn ends on the snapshot path.
        if (pcm_turn_) state_.start(turn_number);
    } catch (const std::exception& e) {
        fallback("openai_realtime_begin_failed", e.what());
    }
}

// False tells feed() to offer a snapshot in place of this frame. A failed append sends a notice
// but does not deactivate the turn, so the next frame is tried live again.
bool RealtimeTurnStreaming::stream_frame(ByteView frame) {
    if (!pcm_turn_ || !realtime_transcription_connected()) return false;
    try {
        realtime_->append_pcm16(frame);
        return true;
    } catch (const std::exception& e) {
        fallback("openai_realtime_append_failed", e.what());
        return false;
    }
}

void RealtimeTurnStreaming::feed(ByteView frame, const AudioTurnBuffer& turn) {
    if (stream_frame(frame)) return;
    // No snapshot from the buffer means nothing is offered for this frame.
    if (const auto snapshot = turn.snapshot()) offer_snapshot(*snapshot, turn.file_extension());
}

// Shared by both feed() overloads, with a path or a buffer snapshot as the source. A scheduling
// failure is logged and goes no further, so one bad snapshot does not end the turn, and a later
// frame can offer a newer one.
template <typename Source>
void RealtimeTurnStreaming::offer_snapshot(const Source& source, const std::string& file_extension) {
    std::weak_ptr<RealtimeTurnStreaming> weak = weak_from_this();
    try {
        snapshots_->schedule(source, file_extension, [weak](const PartialTranscriptionResult& result) {
            if (auto self = weak.lock()) self->on_snapshot_result(result);
        });
    } catch (const std::exception& e) {
        logger().warning(std::string("snapshot transcription could not be scheduled: ") + e.what());
    }
}

// The transcriber is given the path, not the frame, so the frame has to be in the file before this
// call or the snapshot would lack it.
void RealtimeTurnStreaming::feed(ByteView frame, const std::filesystem::path& growing_file,
                                 const std::string& file_extension) {
    if (stream_frame(frame)) return;
    offer_snapshot(growing_file, file_extension);
}

// Passes the provisional text straight to the speaker without recording it. Confirmed text comes
// from on_window.
void RealtimeTurnStreaming::on_delta(const RealtimeTranscriptionDelta& delta) const {
    if (!state_.active) return;
    Json message = speaker_message("audio.transcription.delta");
    message["delta_text"] = delta.delta;
    message["sequence_number"] = delta.sequence_number;
    message["turn_number"] = state_.turn_number;
    ports_.send_own(std::move(message));
}

void RealtimeTurnStreaming::on_window(const RealtimeTranscriptionCompleted& window) {
    // A window that arrives after the turn has ended would otherwise add its words to a finished
    // turn.
    if (!state_.active) return;
    const std::string transcript = rt::collapse(window.transcript);
    if (transcript.empty()) return;
    const std::string seq = "[realtime-stt-confidence] seq=" + std::to_string(window.sequence_number);
    // The averages below are dereferenced without a check, so they may be asked for only when
    // there are log probabilities.
    if (window.logprobs.empty()) {
        log_line(seq + " logprobs=unavailable");
    } else {
        // The ratio is a fraction and is logged as a percentage: 0.125 appears as "12.50%".
        log_line(seq + " avg=" + fixed(*window.average_logprob(), 3) + " min=" + fixed(*window.minimum_logprob(), 3) +
                 " low_ratio=" + fixed(*window.low_confidence_ratio() * 100.0, 2) +
                 "% tokens=" + std::to_string(window.token_count()));
    }
    const std::string fresh = rt::strip_window_overlap(state_.previous_window_text, transcript);
    // The whole transcript is kept, not just the fresh part, because the next window overlaps the
    // end of this one's audio. It is stored even when nothing was fresh, so the comparison is with
    // the latest window.
    state_.previous_window_text = transcript;
    if (fresh.empty()) return;
    state_.source_segments.push_back(fresh);
    const double now = clock_.now();
    // Must come before the push below, which makes the list non-empty. The age counts from the
    // oldest waiting piece: with pieces at 10.0 and 12.5 seconds, the batch is 2.5 seconds old at
    // the second.
    if (state_.pending_translation_segments.empty()) state_.pending_translation_started_at = now;
    state_.pending_translation_segments.push_back(fresh);
    const double age = std::max(0.0, now - state_.pending_translation_started_at);
    // Checked only when a window brings new words; no timer runs. Words still waiting when the
    // turn ends are sent by translate_rest.
    if (rt::should_flush_batch(state_.pending_translation_text(), age)) flush_batch(window.sequence_number);
}

// Holds the object weakly, so a translation that finishes after the connection is gone is dropped
// instead of keeping it alive.
PartialTranslationSession::ResultHandler RealtimeTurnStreaming::delivery() const {
    std::weak_ptr<const RealtimeTurnStreaming> weak = weak_from_this();
    return [weak](const PartialTranslationResult& result) {
        if (auto self = weak.lock()) self->deliver(result);
    };
}

// Sends the waiting words as one segment. Until the translation session accepts them nothing in
// `state_` changes, so a missing route or a refusal keeps the words, their start time and the
// segment number for the next attempt.
void RealtimeTurnStreaming::flush_batch(long long revision) {
    const std::string delta = state_.pending_translation_text();
    if (delta.empty()) return;
    quietly([&] {
        const auto route = ports_.route();
        // Provisional until accepted: after segment 3 this tries 4, and a refusal leaves 3 in
        // place so that 4 is used again.
        const long long segment = state_.segment_number + 1;
        // Already contains `delta`, since on_window added those words to the source segments
        // first.
        const std::string committed = state_.committed_text();
        if (!translation_->schedule(delta, committed, segment, route, state_.turn_number, delivery())) {
            return;  // the pending words wait for the next attempt
        }
        state_.segment_number = segment;
        state_.pending_translation_segments.clear();
        state_.pending_translation_started_at = 0.0;
        // The speaker hears of the words only after they were accepted, so a retried batch is not
        // announced twice. The revision is raised to at least 1, so sequence number 0 is sent as
        // 1.
        send_committed(committed, delta, segment, std::max<long long>(revision, 1), state_.turn_number);
    });
}

// Both paths report through this one message form. The turn number is passed in because the
// snapshot path takes it from its segment, not from `state_`.
void RealtimeTurnStreaming::send_committed(const std::string& committed_text, const std::string& delta_text,
                                           long long segment_number, long long revision, long long turn_number) const {
    Json message = speaker_message("audio.transcription.committed");
    message["committed_text"] = committed_text;
    message["delta_text"] = delta_text;
    message["segment_number"] = segment_number;
    message["revision"] = revision;
    message["turn_number"] = turn_number;
    ports_.send_own(std::move(message));
}

// Snapshot counterpart of flush_batch: numbers and texts come from the committed segment, and
// `state_` is not touched. The speaker is told before the translation is scheduled.
void RealtimeTurnStreaming::schedule_segment(const CommittedTranscriptionSegment& segment,
                                             const std::shared_ptr<const application::AudioTurnRoute>& route) {
    send_committed(segment.committed_text(), segment.delta_text(), segment.segment_number(), segment.revision(),
                   segment.turn_number());
    translation_->schedule(segment.delta_text(), segment.committed_text(), segment.segment_number(), route,
                           segment.turn_number(), delivery());
}

// The speaker gets the partial text first, whatever becomes of the confirmed segments, so a
// failure in accept_many costs only the translation step of this result.
void RealtimeTurnStreaming::on_snapshot_result(const PartialTranscriptionResult& result) {
    Json message = speaker_message("audio.transcription.partial");
    message["text"] = result.text();
    message["stable_text"] = result.stable_text();
    message["unstable_text"] = result.unstable_text();
    message["has_stable_text"] = result.has_stable_text();
    message["revision"] = result.revision();
    message["turn_number"] = result.turn_number();
    ports_.send_own(std::move(message));
    std::vector<CommittedTranscriptionSegment> segments;
    try {
        segments = committed_->accept_many(result);
    } catch (const std::exception&) {
        return;
    }
    if (segments.empty()) return;
    quietly([&] {
        // Fetched once for the whole group. If it throws, none of these segments has been
        // announced or scheduled yet.
        const auto route = ports_.route();
        for (const auto& segment : segments) schedule_segment(segment, route);
    });
}

// Handles the listeners one after another, text first and then speech, with separate error
// handling for the two so that a speech failure does not undo a delivered text.
void RealtimeTurnStreaming::deliver(const PartialTranslationResult& result) const {
    for (const auto& translation : result.translations()) {
        Json message = Json::object();
        message["type"] = "translation.committed";
        message["speaker_id"] = result.speaker_id_as_string();
        message["source_language_code"] = result.source_language_code();
        message["source_text"] = result.source_text();
        message["source_delta_text"] = result.source_delta_text();
        message["target_language_code"] = translation.target_language_code();
        message["translated_text"] = translation.text();
        message["delta_text"] = translation.delta_text();
        message["segment_number"] = result.segment_number();
        message["revision"] = result.revision();
        message["turn_number"] = result.turn_number();
        const std::string listener = translation.participant_id().as_string();
        bool delivered = false;
        try {
            delivered = ports_.send_to_listener(translation.participant_id(), message);
        } catch (const std::exception& e) {
            // One listener's broken socket neither fails the speaker's turn nor keeps the piece from
            // the others.
            logger().warning("translation for " + listener + " could not be sent: " + e.what());
            continue;
        }
        // Speech is requested only for a listener whose text went out, and only when this server
        // has a speech port.
        if (!delivered || !ports_.speak) continue;
        // The language code stands in when the name lookup is absent or finds nothing.
        std::string language_name = translation.target_language_code();
        try {
            if (ports_.listener_language_name) {
                if (auto name = ports_.listener_language_name(translation.participant_id())) language_name = *name;
            }
            // Speaks the new part alone; the full translated text would repeat what the listener
            // has already heard.
            ports_.speak(RealtimeTurnPorts::SpeechRequest{
                translation.participant_id(), translation.target_language_code(), language_name,
                translation.delta_text(), result.segment_number(), result.revision(), result.turn_number()});
        } catch (const std::exception& e) {
            logger().warning("speech for " + listener + " could not be requested: " + e.what());
        }
    }
}

// Takes the last transcription of the whole recording and sends on what had not been delivered.
// With no text or no tail it returns early and `fallback_text_` stays empty, so translate_rest
// reports the delivered text.
void RealtimeTurnStreaming::final_tail(const PartialTranscriptionResult& result) {
    const std::string final_text = rt::collapse(result.text());
    if (final_text.empty()) return;
    const std::string delivered = rt::collapse(committed_->delivered_text());
    const std::string tail = rt::final_tail(final_text, delivered);
    if (tail.empty()) return;
    // With "good morning" delivered and "everyone" as the tail, this becomes "good morning
    // everyone". The test avoids a leading space when nothing was delivered.
    const std::string committed = delivered.empty() ? tail : delivered + " " + tail;
    // The turn's recognised text is all of it, not only what was confirmed before the end.
    fallback_text_ = committed;
    // Continues the numbering of the committed session and keeps revisions rising. With two
    // segments, last revision 7 and a result of revision 5, the tail becomes segment 3 with
    // revision max(5, 8) = 8.
    const CommittedTranscriptionSegment segment(committed, tail, committed_->segment_number() + 1,
                                                std::max(result.revision(), committed_->last_revision() + 1),
                                                result.turn_number());
    send_committed(segment.committed_text(), segment.delta_text(), segment.segment_number(), segment.revision(),
                   segment.turn_number());
    // The translation session refuses a segment number it has passed, so a tail of a turn whose
    // windows were already scheduled is not translated twice.
    translation_->schedule(segment.delta_text(), segment.committed_text(), segment.segment_number(), ports_.route(),
                           segment.turn_number(), delivery());
}

// Chooses how the turn ends. The direct way needs a connected session, an active turn and a
// successful flush of its last windows; otherwise the recording is transcribed once more through
// the snapshot path.
void RealtimeTurnStreaming::finish_turn(RealtimeTurnEnd end, std::function<void()> done) {
    Json processing = Json::object();
    processing["type"] = "audio.turn.processing";
    processing["participant_id"] = identity_.speaker_id.as_string();
    processing["processing_generation"] = end.processing_generation;
    processing["translation_pipeline"] = "realtime_streaming_with_fallback";
    ports_.send_own(std::move(processing));
    if (!realtime_transcription_connected() || !state_.active) {
        complete_turn(end, false, std::move(done));
        return;
    }
    std::weak_ptr<RealtimeTurnStreaming> weak = weak_from_this();
    try {
        realtime_->flush(
            [weak, end, done](std::exception_ptr error, std::vector<int>) mutable {
                const auto self = weak.lock();
                if (!self) {
                    done();
                    return;
                }
                if (error) self->fallback("openai_realtime_flush_failed", exception_text(error));
                self->complete_turn(end, !error, std::move(done));
            },
            options_.flush_timeout);
    } catch (const std::exception& e) {
        fallback("openai_realtime_flush_failed", e.what());
        complete_turn(end, false, std::move(done));
    }
}

// Sent in place of the completed message. It does not close the turn, so callers follow it with
// end_turn.
void RealtimeTurnStreaming::turn_failed(const RealtimeTurnEnd& end, std::exception_ptr error) const {
    Json failed = Json::object();
    failed["type"] = "audio.turn.failed";
    failed["error"] = "audio_turn_processing_failed";
    failed["message"] = exception_text(error);
    failed["recording_path"] = end.recording_path.string();
    ports_.send_own(std::move(failed));
}

// `direct` means that the windows gave the full text, so no further transcription is needed before
// the remaining translations.
void RealtimeTurnStreaming::complete_turn(const RealtimeTurnEnd& end, bool direct, std::function<void()> done) {
    if (direct) {
        translate_rest(end, true, std::move(done));
        return;
    }
    std::weak_ptr<RealtimeTurnStreaming> weak = weak_from_this();
    try {
        // The growing file is transcribed once more, whole; what it adds to what was delivered is
        // the turn's tail.
        snapshots_->finish_scheduling();
        // The result callback has to come before the finishing one: final_tail schedules the last
        // segment and sets `fallback_text_`, while translate_rest closes the scheduling and reads
        // that text.
        snapshots_->flush_latest(
            end.recording_path, end.file_extension,
            [weak](const PartialTranscriptionResult& result) {
                if (auto self = weak.lock()) self->final_tail(result);
            },
            [weak, end, done](bool) mutable {
                if (auto self = weak.lock()) {
                    self->translate_rest(end, false, std::move(done));
                } else {
                    done();
                }
            });
    } catch (...) {
        turn_failed(end, std::current_exception());
        end_turn(std::move(done));
    }
}

// Last stage of both paths: closes the translation scheduling, waits for the outstanding pieces
// and then reports the turn.
void RealtimeTurnStreaming::translate_rest(const RealtimeTurnEnd& end, bool direct, std::function<void()> done) {
    try {
        // Leftover words must be scheduled before finish_scheduling. On the snapshot path they are
        // left alone, since final_tail has already dealt with the text of the whole recording.
        if (direct && !state_.pending_translation_text().empty()) flush_batch(state_.segment_number + 1);
        translation_->finish_scheduling();
    } catch (...) {
        turn_failed(end, std::current_exception());
        end_turn(std::move(done));
        return;
    }
    std::weak_ptr<RealtimeTurnStreaming> weak = weak_from_this();
    translation_->wait_until_idle([weak, end, direct, done](std::exception_ptr error) mutable {
        const auto self = weak.lock();
        if (!self) {
            done();
            return;
        }
        if (error) {
            self->turn_failed(end, error);
        } else {
            Json result = Json::object();
            result["mode"] = "realtime";
            result["speaker_id"] = self->identity_.speaker_id.as_string();
            result["source_language_code"] = self->identity_.source_language_code;
            // The direct path reports its window text. The snapshot path prefers the text with the
            // tail and falls back to what was delivered when final_tail found nothing to add.
            result["recognized_text"] = direct                          ? self->state_.committed_text()
                                        : !self->fallback_text_.empty() ? self->fallback_text_
                                                                        : self->committed_->delivered_text();
            result["chunks_count"] = end.chunks_count;
            result["total_bytes"] = end.total_bytes;
            result["processing_generation"] = end.processing_generation;
            Json completed = Json::object();
            completed["type"] = "audio.turn.completed";
            completed["result"] = std::move(result);
            // Stays empty because deliver() has already sent the translations to the listeners
            // piece by piece.
            completed["deliveries"] = Json::array();
            // Says whether a speech port exists, not whether anything was spoken in this turn.
            completed["streaming_tts"] = static_cast<bool>(self->ports_.speak);
            completed["translation_pipeline"] = direct ? "realtime_streaming_stt_v3" : "realtime_snapshot_fallback";
            self->ports_.send_own(std::move(completed));
        }
        // Comes after the result is built, because end_turn clears `fallback_text_` and finishes
        // the committed session that the result reads from.
        self->end_turn(std::move(done));
    });
}

// Common exit for completed and failed turns. `done` runs last, so a caller that begins the next
// turn from it finds the flags reset and the three sessions finished. The window texts in `state_`
// stay readable until the next start().
void RealtimeTurnStreaming::end_turn(std::function<void()> done) {
    state_.finish();
    pcm_turn_ = false;
    fallback_text_.clear();
    snapshots_->finish_turn();
    translation_->finish_turn();
    committed_->finish_turn();
    done();
}

// Without a session there is nothing to wait for, so `done` is posted to the loop, and only if one
// was given.
void RealtimeTurnStreaming::close(std::function<void()> done) {
    if (realtime_) {
        realtime_->close(std::move(done));
    } else if (done) {
        loop_->post(std::move(done));
    }
}

}  // namespace quorvel::backend
