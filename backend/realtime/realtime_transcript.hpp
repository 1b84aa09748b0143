#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backend/realtime/bridge_direction.hpp"
#include "common/bytes.hpp"
#include "common/clock.hpp"
#include "common/json.hpp"

namespace quorvel::domain {
class CallSession;
}

namespace quorvel::backend {

// Who speaks in one direction and into which language it is translated, as the record shows it.
struct TranscriptParty {
    std::string speaker_role;     // "operator" or "client"
    std::string source_language;  // the speaker's language code
    std::string target_language;  // the listener's language code
};

// What a chunk did to its direction's turn, for the bridge loop to act on.
enum class TurnEvent { none, started, ended };

// The live transcript and latency record of a bridged call, written into the call's metadata
// ("live_translation", "transcript", "realtime_metrics" and the top-level latency means).
//
// A voice-activity tracker per direction marks turns on the audio as it goes to the service; the
// transcript deltas the service streams back are gathered into the current turn, each refreshing a
// live entry that also stands in "transcript" as a partial one; after the speaker stops, the bridge
// asks for the turn to be finalised into one final entry.
//
// `track_turn` runs on the threads that deliver audio; everything else on the bridge's loop. Each
// direction's fields sit behind a mutex of their own. Metadata is written only from the loop, each
// read-change-write of a key under the call's lock, so the request handlers that read single keys
// never see one half-written.
class RealtimeTranscriptRecorder {
public:
    static constexpr double LOCAL_STT_SPEECH_RMS = 210.0;
    static constexpr double REMOTE_STT_SPEECH_RMS = 130.0;
    static constexpr int STT_START_REQUIRED_FRAMES = 6;
    static constexpr int STT_MIN_VOICED_FRAMES = 8;
    static constexpr double LOCAL_STT_SPEECH_END_SILENCE_SECONDS = 0.22;
    static constexpr double REMOTE_STT_SPEECH_END_SILENCE_SECONDS = 0.28;
    static constexpr double REALTIME_TRANSCRIPT_FINALIZE_DELAY_SECONDS = 0.85;
    static constexpr std::size_t MAX_TRANSCRIPT_ENTRIES = 500;
    static constexpr const char* TRANSLATION_PIPELINE = "gpt-realtime-translate";

    RealtimeTranscriptRecorder(std::shared_ptr<domain::CallSession> call, TranscriptParty operator_party,
                               TranscriptParty client_party,
                               const MonotonicClock& monotonic = SteadyMonotonicClock::instance(),
                               const WallClock& wall = SystemWallClock::instance());

    // One gated chunk of the direction's speaker, on the delivering thread. The operator's direction
    // uses 210 and 0.22 s, the phone party's 130 and 0.28 s.
    TurnEvent track_turn(BridgeDirection direction, ByteView gated_pcm16);

    // Bridge loop only from here on.
    void on_input_transcript(BridgeDirection direction, std::string_view delta);
    void on_output_transcript(BridgeDirection direction, std::string_view delta);
    void on_first_audio(BridgeDirection direction);

    std::uint64_t turn_number(BridgeDirection direction) const;
    bool turn_in_progress(BridgeDirection direction) const;

    // The delayed finalisation: finalises only when `turn` is still the direction's turn and no new
    // one has begun. True when it tried.
    bool finalize_if_current(BridgeDirection direction, std::uint64_t turn);
    // Finalises the direction's current turn now (the end of the bridge).
    void finalize(BridgeDirection direction);

    // "translation_pipeline" when the bridge becomes ready.
    void write_pipeline();

    // After the bridge closed, failed metadata writes of the live record are no longer printed.
    void mark_closed() { closed_.store(true); }

private:
    struct Direction {
        BridgeDirection direction;
        TranscriptParty party;
        double rms_threshold;
        double end_silence_seconds;

        mutable std::mutex mutex;
        std::vector<std::string> input_parts;
        std::vector<std::string> output_parts;
        std::uint64_t turn_number = 0;
        double turn_started_at = 0.0;
        double speech_end_at = 0.0;
        double first_input_at = 0.0;
        double first_output_at = 0.0;
        double first_audio_at = 0.0;
        std::uint64_t committed_turn = 0;
        bool speech_active = false;
        double silence_seconds = 0.0;
        int candidate_frames = 0;
        int voiced_frames = 0;
    };
    // A consistent copy of one direction's turn, taken under its mutex.
    struct TurnView {
        std::uint64_t turn_number;
        std::string source_text;
        std::string translated_text;
        Json figures;  // the five latency figures, in their order
        double turn_started_at;
    };

    Direction& state(BridgeDirection d) { return *directions_[direction_index(d)]; }
    const Direction& state(BridgeDirection d) const { return *directions_[direction_index(d)]; }
    TurnView view_locked(const Direction& d, bool collapse) const;

    void publish_live(Direction& d);
    void upsert_partial(const Json& entry);
    void clear_live(Direction& d);
    void refresh_metrics(const Json& transcript);
    void on_delta(BridgeDirection direction, std::string_view delta, bool input);

    const std::shared_ptr<domain::CallSession> call_;
    const MonotonicClock& monotonic_;
    const WallClock& wall_;
    std::array<std::unique_ptr<Direction>, 2> directions_;
    std::atomic<bool> closed_{false};
};

// The aggregates object of "realtime_metrics" over a transcript list.
Json realtime_metrics_of(const Json& transcript);

}  // namespace quorvel::backend
