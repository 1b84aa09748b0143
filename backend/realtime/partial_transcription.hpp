#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/http/task_loop.hpp"
#include "backend/realtime/audio_turn_buffer.hpp"
#include "common/clock.hpp"
#include "engine/audio/speech_recognizer.hpp"
#include "engine/settings/app_settings.hpp"

namespace quorvel::backend {

// One running transcript of an unfinished turn: the whole latest hypothesis, split into the settled
// start (stable) and the tail that may still change (unstable).
class PartialTranscriptionResult {
public:
    // Texts have their whitespace runs collapsed; the text must not be empty ("text cannot be
    // empty."), revision and turn number must be above zero ("revision must be greater than zero.").
    // When both parts are empty the unstable part is the whole text.
    PartialTranscriptionResult(std::string_view text, long long revision, long long turn_number,
                               std::string_view stable_text = {}, std::string_view unstable_text = {});

    const std::string& text() const { return text_; }
    long long revision() const { return revision_; }
    long long turn_number() const { return turn_number_; }
    const std::string& stable_text() const { return stable_text_; }
    const std::string& unstable_text() const { return unstable_text_; }
    bool has_stable_text() const { return !stable_text_.empty(); }

private:
    std::string text_;
    long long revision_;
    long long turn_number_;
    std::string stable_text_;
    std::string unstable_text_;
};

// Whitespace runs become single blanks; the ends are trimmed.
std::string collapse_whitespace(std::string_view text);

// The blocking side of snapshot transcription, shared by every connection of the server: recognises
// a turn file whole as it was at one moment (read straight from the file the turn is written to, no
// copy on disk), and tells the settled start of a turn's hypotheses from the tail. Thread-safe; its
// only mutable state is the recogniser, made on first use.
class PartialTranscriptionService {
public:
    static constexpr std::int64_t DEFAULT_MINIMUM_AUDIO_BYTES = 16000;
    static constexpr double DEFAULT_INTERVAL_SECONDS = 0.5;
    static constexpr int DEFAULT_STABILITY_GUARD_WORDS = 2;
    static constexpr std::string_view DEFAULT_SNAPSHOT_DIRECTORY = "temp/partial_transcriptions";

    // ValueErrors "minimum_audio_bytes must be greater than zero.", "interval_seconds must be greater
    // than zero.", "stability_guard_words cannot be negative.".
    explicit PartialTranscriptionService(std::optional<engine::AppSettings> settings,
                                         std::filesystem::path snapshot_directory = std::string(DEFAULT_SNAPSHOT_DIRECTORY),
                                         std::int64_t minimum_audio_bytes = DEFAULT_MINIMUM_AUDIO_BYTES,
                                         double interval_seconds = DEFAULT_INTERVAL_SECONDS,
                                         int stability_guard_words = DEFAULT_STABILITY_GUARD_WORDS);

    bool is_configured() const { return settings_.has_value(); }
    const std::filesystem::path& snapshot_directory() const { return snapshot_directory_; }
    std::int64_t minimum_audio_bytes() const { return minimum_audio_bytes_; }
    double interval_seconds() const { return interval_seconds_; }
    int stability_guard_words() const { return stability_guard_words_; }

    // Configured, and the path is a regular file of at least the minimum size; false when the file
    // system refuses to say.
    bool can_transcribe(const std::filesystem::path& recording_path) const;

    // Blocking. The recognised text of the file as it is now, whitespace collapsed. StateError
    // "Partial transcription is not configured."; NotFoundError "Partial audio file was not found:
    // <path>"; the recogniser's errors pass.
    std::string transcribe_snapshot(const std::filesystem::path& recording_path, std::string_view language_code,
                                    std::string_view file_extension) const;
    // The same for a turn as it was when the snapshot was taken.
    std::string transcribe_snapshot(const AudioTurnSnapshot& snapshot, std::string_view language_code,
                                    std::string_view file_extension) const;

    // (stable, unstable) of the current hypothesis, given the previous one and the turn's stable text
    // so far. The stable text never shrinks; words compare case-folded without edge punctuation.
    std::pair<std::string, std::string> build_stable_parts(std::string_view previous_text, std::string_view current_text,
                                                           std::string_view committed_text) const;

private:
    std::shared_ptr<engine::SpeechRecognizer> recognizer() const;

    std::optional<engine::AppSettings> settings_;
    std::filesystem::path snapshot_directory_;
    std::int64_t minimum_audio_bytes_;
    double interval_seconds_;
    int stability_guard_words_;
    mutable std::mutex recognizer_mutex_;
    mutable std::shared_ptr<engine::SpeechRecognizer> recognizer_;
};

// Schedules the snapshot transcription of one connection's turns on its loop: at most one
// recognition at a time, and while it runs only the newest offer of the file waits (latest wins);
// intermediate states are skipped, never queued. Results of a turn that has ended are never handed
// out. Used on the loop only.
class PartialTranscriptionSession : public std::enable_shared_from_this<PartialTranscriptionSession> {
public:
    // Called on the loop; an exception it throws loses that one result.
    using ResultHandler = std::function<void(const PartialTranscriptionResult&)>;

    // The language code is trimmed and case-folded ("language_code cannot be empty.").
    static std::shared_ptr<PartialTranscriptionSession> create(std::shared_ptr<PartialTranscriptionService> service,
                                                               std::shared_ptr<TaskLoop> loop,
                                                               std::string_view language_code,
                                                               const MonotonicClock& clock = SteadyMonotonicClock::instance());

    const std::string& language_code() const { return language_code_; }
    long long turn_number() const { return turn_number_; }
    long long revision() const { return revision_; }
    bool is_closed() const { return closed_; }
    bool has_worker() const { return worker_running_; }

    // The next turn's number (1, 2, 3 ...); scheduling and results are open again.
    long long start_turn();
    // Offers the growing file: true when a recognition started or the offer now waits for the one
    // running, false when refused (scheduling closed, file too small, too soon after the last start).
    // StateError "Partial transcription session is closed." after close.
    bool schedule(const std::filesystem::path& recording_path, std::string_view file_extension, ResultHandler on_result);
    // The same for the turn as it is now in its buffer: nothing is asked of the file system.
    bool schedule(const AudioTurnSnapshot& snapshot, std::string_view file_extension, ResultHandler on_result);
    // No further offers; a running recognition may still deliver and flush_latest stays possible.
    void finish_scheduling();
    // Recognises the file's final state whatever the interval, then `done(true)` once all work of the
    // session is over; `done(false)` when no request could be made or results are no longer taken.
    void flush_latest(const std::filesystem::path& recording_path, std::string_view file_extension,
                      ResultHandler on_result, std::function<void(bool)> done);
    // `idle` once no worker runs.
    void wait_until_idle(std::function<void()> idle);
    // No more scheduling or results; the waiting offer is dropped.
    void finish_turn();
    // For good: the waiting offer dropped, a running worker abandoned (its recognition finishes on
    // its thread, deletes its copy, and its text is thrown away).
    void close();

private:
    struct Request {
        std::filesystem::path recording_path;
        std::optional<AudioTurnSnapshot> snapshot;  // what of the file to read; none: all of it
        std::string file_extension;
        ResultHandler on_result;
        long long turn_number = 0;
        // The turn's final file: its result goes to its own handler even when it repeats the last
        // preview, since that handler is the only one that finishes the turn's text.
        bool final_state = false;
    };

    PartialTranscriptionSession(std::shared_ptr<PartialTranscriptionService> service, std::shared_ptr<TaskLoop> loop,
                                std::string language_code, const MonotonicClock& clock);

    std::optional<Request> make_request(const std::filesystem::path& recording_path, std::string_view file_extension,
                                        ResultHandler on_result) const;
    bool offer(std::optional<Request> request);
    // Idle and too soon after the last start: an offer now would be dropped anyway.
    bool resting() const;
    bool accepted(long long turn_number) const { return !closed_ && accepting_ && turn_number == turn_number_; }
    void start_worker(Request request);
    void process(Request request, std::uint64_t worker);
    void after_request(std::uint64_t worker);
    void end_worker();

    std::shared_ptr<PartialTranscriptionService> service_;
    std::shared_ptr<TaskLoop> loop_;
    std::string language_code_;
    const MonotonicClock* clock_;

    bool scheduling_ = false;
    bool accepting_ = false;
    bool closed_ = false;
    long long turn_number_ = 0;
    long long revision_ = 0;
    std::optional<double> last_started_at_;
    std::string last_hypothesis_;
    std::string last_result_text_;
    std::string last_result_stable_text_;
    std::string turn_stable_text_;
    std::optional<Request> pending_;
    bool worker_running_ = false;
    std::uint64_t worker_id_ = 0;
    std::vector<std::function<void()>> idle_waiters_;
};

}  // namespace quorvel::backend
