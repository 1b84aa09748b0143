#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "backend/realtime/bridge_direction.hpp"
#include "common/bytes.hpp"
#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/time.hpp"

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
// A delta costs what it holds, not what the call has said so far: it only appends to its turn's
// text. The recorder keeps the transcript's index itself (which item holds which turn, and the
// figures the aggregates need) and publishes to the metadata at a bounded rate: at most once per
// publish interval, at once for every final entry, and whatever is pending when the bridge ends.
// A publish changes only the items that changed, where they lie in the call's metadata, and
// computes the aggregates from the index. What each publish leaves in the metadata is what writing
// every delta through would have left after the last delta it covers (its texts, figures and times).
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
    static constexpr double DEFAULT_PUBLISH_INTERVAL_SECONDS = 0.25;

    // Asks the owner to run `callback` on the recorder's loop after `delay_seconds`: the publish
    // that a delta within the interval left pending.
    using PublishScheduler = std::function<void(double delay_seconds, std::function<void()> callback)>;

    // Without a scheduler nothing could publish a pending change later, so every change is
    // published at once; so it is with an interval of 0.
    RealtimeTranscriptRecorder(std::shared_ptr<domain::CallSession> call, TranscriptParty operator_party,
                               TranscriptParty client_party,
                               const MonotonicClock& monotonic = SteadyMonotonicClock::instance(),
                               const WallClock& wall = SystemWallClock::instance(),
                               double publish_interval_seconds = DEFAULT_PUBLISH_INTERVAL_SECONDS,
                               PublishScheduler scheduler = {});
    ~RealtimeTranscriptRecorder();
    RealtimeTranscriptRecorder(const RealtimeTranscriptRecorder&) = delete;
    RealtimeTranscriptRecorder& operator=(const RealtimeTranscriptRecorder&) = delete;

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
    // Publishes what is pending, then finalises the direction's current turn now (the end of the
    // bridge).
    void finalize(BridgeDirection direction);
    // Publishes the live entries that changed since the last publish, if any.
    void publish_pending();

    // "translation_pipeline" when the bridge becomes ready.
    void write_pipeline();

    // After the bridge closed, failed metadata writes of the live record are no longer printed.
    void mark_closed() { closed_.store(true); }

private:
    // The times of a turn that its latency figures come from.
    struct TurnTimes {
        double started_at = 0.0;
        double speech_end_at = 0.0;
        double first_input_at = 0.0;
        double first_output_at = 0.0;
        double first_audio_at = 0.0;
    };
    // One turn's texts as its deltas built them, and what its live entry shows as of the last one.
    struct LiveView {
        std::uint64_t turn_number = 0;
        std::string source;      // the source deltas joined, untrimmed
        std::string translated;  // the translation deltas joined, untrimmed
        bool unpublished = false;
        // When a delta with more than white space first came (0: none yet): entries enter the
        // transcript in this order.
        std::uint64_t order = 0;
        TurnTimes times;          // as of the last delta
        double updated_mono = 0.0;
        Instant updated_wall{};
    };
    struct Direction {
        BridgeDirection direction;
        TranscriptParty party;
        double rms_threshold;
        double end_silence_seconds;

        mutable std::mutex mutex;
        LiveView live;  // the current turn's
        // Views of earlier turns not yet published when a new turn began; published first.
        std::vector<LiveView> superseded;
        std::uint64_t turn_number = 0;
        TurnTimes times;
        std::uint64_t committed_turn = 0;
        bool speech_active = false;
        double silence_seconds = 0.0;
        int candidate_frames = 0;
        int voiced_frames = 0;
    };
    // What the upserts and the aggregates need of one item of "transcript".
    struct Item {
        bool is_object = false;
        bool partial = false;  // "partial" is true
        std::uint8_t role = 0;  // 1 operator, 2 client or customer
        std::uint8_t numbers = 0;  // bit k: figure k is a number
        std::array<double, 5> figures{};
        std::string id_key;    // empty, or "i" and the text id
        std::string turn_key;  // empty, or "t", the direction text, a NUL and the turn number
    };

    static Item item_of(const Json& value);
    friend Json realtime_metrics_of(const Json& transcript);

    Direction& state(BridgeDirection d) { return *directions_[direction_index(d)]; }
    const Direction& state(BridgeDirection d) const { return *directions_[direction_index(d)]; }

    void on_delta(BridgeDirection direction, std::string_view delta, bool input);
    void request_publish();
    void publish();
    void clear_live(Direction& d);

    // The transcript list, bound to the index; all under the call's lock.
    Json& transcript_list(Json& value);
    void adopt(const Json& list);
    bool upsert_partial(Json& list, const Json& entry);
    void upsert_final(Json& list, const Json& entry);
    void append(Json& list, const Json& entry);
    void keep_newest(Json& list);
    void reindex(std::uint64_t seq, Item item);
    std::optional<std::uint64_t> first_of(const std::string& key) const;
    void refresh_metrics();

    const std::shared_ptr<domain::CallSession> call_;
    const MonotonicClock& monotonic_;
    const WallClock& wall_;
    const double publish_interval_;
    const PublishScheduler scheduler_;
    std::array<std::unique_ptr<Direction>, 2> directions_;
    std::atomic<bool> closed_{false};

    // Loop only.
    std::uint64_t next_order_ = 1;
    double last_publish_at_ = -std::numeric_limits<double>::infinity();
    bool publish_scheduled_ = false;
    std::shared_ptr<char> alive_ = std::make_shared<char>();  // a scheduled callback outliving us does nothing

    // The index of "transcript", oldest first: the item at position p has the sequence number
    // first_seq_ + p. Keys map to the sequence numbers of the items that carry them, in order.
    std::deque<Item> items_;
    std::uint64_t first_seq_ = 0;
    std::unordered_map<std::string, std::vector<std::uint64_t>> keys_;
    // The list the index describes: its address, so that a list put there by anyone else (the key
    // is the server's own; clients cannot write it) is read in again instead of patched.
    const void* indexed_list_ = nullptr;
};

// The aggregates object of "realtime_metrics" over a transcript list.
Json realtime_metrics_of(const Json& transcript);

}  // namespace quorvel::backend
