#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "application/call/audio_turn_route.hpp"
#include "backend/http/task_loop.hpp"
#include "backend/realtime/audio_turn_buffer.hpp"
#include "backend/realtime/committed_transcription.hpp"
#include "backend/realtime/partial_transcription.hpp"
#include "backend/realtime/partial_translation.hpp"
#include "backend/realtime/realtime_transcription_session.hpp"
#include "common/bytes.hpp"
#include "common/clock.hpp"
#include "common/json.hpp"
#include "domain/call/participant_id.hpp"

namespace quorvel::infrastructure::openai {
class RealtimeSocketLoop;
}

namespace quorvel::backend {

// The current realtime turn of one connection, as its transcription windows fill it.
struct RealtimeStreamingTurnState {
    bool active = false;
    long long turn_number = 0;
    long long segment_number = 0;  // the last batch scheduled for translation
    std::string previous_window_text;
    std::vector<std::string> source_segments;               // the new text of every window
    std::vector<std::string> pending_translation_segments;  // not yet scheduled
    double pending_translation_started_at = 0.0;            // monotonic; 0.0 when nothing waits

    void start(long long turn);
    void finish() { active = false; }
    std::string committed_text() const;
    std::string pending_translation_text() const;
};

// What the streaming needs of its connection and the call.
struct RealtimeTurnPorts {
    // A message on the connection's own socket; a failure to send is the port's to swallow.
    std::function<void(Json)> send_own;
    // The route of a piece now; StateError, TypeError, ValueError or NotFoundError when the call
    // cannot give one (it is no longer active, the speaker has gone).
    std::function<std::shared_ptr<const application::AudioTurnRoute>()> route;
    // A message to a listener's socket; false when the listener has none.
    std::function<bool(const domain::ParticipantId&, const Json&)> send_to_listener;
    // The English name of a listener's language; none when the listener is unknown.
    std::function<std::optional<std::string>(const domain::ParticipantId&)> listener_language_name;

    // The speech of a translated piece for one listener; absent: this server streams no speech.
    struct SpeechRequest {
        domain::ParticipantId listener;
        std::string target_language_code;
        std::string target_language_name;
        std::string text;
        long long segment_number;
        long long revision;
        long long turn_number;
    };
    std::function<void(const SpeechRequest&)> speak;
};

// Who speaks on the connection.
struct RealtimeTurnIdentity {
    domain::ParticipantId speaker_id;
    std::string speaker_role;
    std::string source_language_code;
    std::string transcription_code;
};

// What the end of a turn knows of it.
struct RealtimeTurnEnd {
    long long chunks_count = 0;
    long long total_bytes = 0;
    long long processing_generation = 0;
    std::filesystem::path recording_path;
    std::string file_extension;  // without the dot
};

// The realtime side of one audio connection of a call in the realtime mode. It feeds the speaker's
// 16 kHz PCM to a realtime transcription session (or, when that is unusable or the turn's audio is
// not raw PCM, schedules snapshot transcription of the growing file), turns what comes back into
// confirmed pieces of source text, schedules each piece for incremental translation, delivers every
// translated piece to the listeners with its speech, and finishes each turn. Everything runs on the
// connection's task loop.
class RealtimeTurnStreaming : public std::enable_shared_from_this<RealtimeTurnStreaming> {
public:
    static constexpr double COMMIT_INTERVAL_SECONDS = 2.4;
    static constexpr double OVERLAP_SECONDS = 0.4;

    struct Options {
        std::optional<std::string> api_key;  // none or blank: no realtime transcription at all
        std::string transcription_model = std::string(engine::DEFAULT_REALTIME_TRANSCRIPTION_MODEL);
        std::chrono::milliseconds flush_timeout{20'000};
        infrastructure::openai::WebSocketLimits websocket;
    };

    static std::shared_ptr<RealtimeTurnStreaming> create(
        std::shared_ptr<TaskLoop> loop, std::shared_ptr<infrastructure::openai::RealtimeSocketLoop> socket_loop,
        RealtimeTurnIdentity identity, RealtimeTurnPorts ports, std::shared_ptr<PartialTranscriptionSession> snapshots,
        std::shared_ptr<PartialTranslationSession> translation,
        std::shared_ptr<CommittedTranscriptionSession> committed, Options options,
        const MonotonicClock& clock = SteadyMonotonicClock::instance());

    // Opens the realtime transcription session when a key is configured; a failure is told to the
    // speaker as "realtime.transcription.fallback" and the connection goes on without it for good.
    // `done` runs on the loop either way.
    void open(std::function<void()> done);
    bool realtime_transcription_connected() const;

    // At turn start, before the translation and committed sessions start the turn. `input_format`
    // is the turn's announced audio format: only raw 16 kHz PCM can be streamed to the transcriber
    // as it comes.
    void begin_turn(long long turn_number, const std::string& input_format);
    // One frame, once it is in the turn file.
    void feed(ByteView frame, const std::filesystem::path& growing_file, const std::string& file_extension);
    // The same, with the turn's buffer: a snapshot of it is offered only when the frame did not go to
    // the realtime transcription.
    void feed(ByteView frame, const AudioTurnBuffer& turn);
    // The turn's end: its last windows and translations, then "audio.turn.completed" or
    // "audio.turn.failed". `done` runs on the loop when all of that is over.
    void finish_turn(RealtimeTurnEnd end, std::function<void()> done);
    // Closes the realtime transcription session; `done` (optional) once it is closed.
    void close(std::function<void()> done = {});

    const RealtimeStreamingTurnState& state() const { return state_; }

    RealtimeTurnStreaming(std::shared_ptr<TaskLoop> loop,
                          std::shared_ptr<infrastructure::openai::RealtimeSocketLoop> socket_loop,
                          RealtimeTurnIdentity identity, RealtimeTurnPorts ports,
                          std::shared_ptr<PartialTranscriptionSession> snapshots,
                          std::shared_ptr<PartialTranslationSession> translation,
                          std::shared_ptr<CommittedTranscriptionSession> committed, Options options,
                          const MonotonicClock& clock);

private:
    void fallback(const std::string& reason, const std::string& message,
                  const RealtimeTranscriptionError* error = nullptr) const;
    // True when the realtime transcription took the frame.
    bool stream_frame(ByteView frame);
    // Offers the turn as `source` shows it (a file path or a snapshot) to the snapshot transcription.
    template <typename Source>
    void offer_snapshot(const Source& source, const std::string& file_extension);
    void on_delta(const RealtimeTranscriptionDelta& delta) const;
    void on_window(const RealtimeTranscriptionCompleted& window);
    void on_snapshot_result(const PartialTranscriptionResult& result);
    void flush_batch(long long revision);
    // Tells the speaker which words are now confirmed and on their way to translation.
    void send_committed(const std::string& committed_text, const std::string& delta_text, long long segment_number,
                        long long revision, long long turn_number) const;
    void schedule_segment(const CommittedTranscriptionSegment& segment,
                          const std::shared_ptr<const application::AudioTurnRoute>& route);
    void deliver(const PartialTranslationResult& result) const;
    void final_tail(const PartialTranscriptionResult& result);
    void complete_turn(const RealtimeTurnEnd& end, bool direct, std::function<void()> done);
    void translate_rest(const RealtimeTurnEnd& end, bool direct, std::function<void()> done);
    void turn_failed(const RealtimeTurnEnd& end, std::exception_ptr error) const;
    void end_turn(std::function<void()> done);
    PartialTranslationSession::ResultHandler delivery() const;
    Json speaker_message(const char* type) const;

    std::shared_ptr<TaskLoop> loop_;
    std::shared_ptr<infrastructure::openai::RealtimeSocketLoop> socket_loop_;
    RealtimeTurnIdentity identity_;
    RealtimeTurnPorts ports_;
    std::shared_ptr<PartialTranscriptionSession> snapshots_;
    std::shared_ptr<PartialTranslationSession> translation_;
    std::shared_ptr<CommittedTranscriptionSession> committed_;
    Options options_;
    const MonotonicClock& clock_;
    std::unique_ptr<RealtimeTranscriptionSession> realtime_;
    RealtimeStreamingTurnState state_;
    bool pcm_turn_ = false;
    // What the final transcript of a turn that fell back confirmed, its tail included.
    std::string fallback_text_;
};

}  // namespace quorvel::backend
