#pragma once

#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/call/audio_turn_route.hpp"
#include "backend/http/task_loop.hpp"
#include "common/clock.hpp"
#include "domain/call/participant_id.hpp"
#include "engine/ai/translator.hpp"
#include "engine/settings/app_settings.hpp"

namespace quorvel::backend {

// The translation of one piece for one listener.
class PartialParticipantTranslation {
public:
    // The code is trimmed and case-folded; texts are trimmed; none may be empty ("text cannot be empty.").
    PartialParticipantTranslation(domain::ParticipantId participant_id, std::string_view target_language_code,
                                  std::string_view text, std::string_view delta_text);

    const domain::ParticipantId& participant_id() const { return participant_id_; }
    const std::string& target_language_code() const { return target_language_code_; }
    const std::string& text() const { return text_; }              // all of the turn so far in that language
    const std::string& delta_text() const { return delta_text_; }  // what this piece added

private:
    domain::ParticipantId participant_id_;
    std::string target_language_code_;
    std::string text_;
    std::string delta_text_;
};

// The translation of one piece for every listener.
class PartialTranslationResult {
public:
    // Texts trimmed and not empty, the source code case-folded, numbers above zero.
    PartialTranslationResult(domain::ParticipantId speaker_id, std::string_view source_language_code,
                             std::string_view source_text, std::string_view source_delta_text,
                             std::vector<PartialParticipantTranslation> translations, long long segment_number,
                             long long revision, long long turn_number);

    const domain::ParticipantId& speaker_id() const { return speaker_id_; }
    std::string speaker_id_as_string() const { return speaker_id_.as_string(); }
    const std::string& source_language_code() const { return source_language_code_; }
    const std::string& source_text() const { return source_text_; }
    const std::string& source_delta_text() const { return source_delta_text_; }
    const std::vector<PartialParticipantTranslation>& translations() const { return translations_; }
    long long segment_number() const { return segment_number_; }
    long long revision() const { return revision_; }
    long long turn_number() const { return turn_number_; }

private:
    domain::ParticipantId speaker_id_;
    std::string source_language_code_;
    std::string source_text_;
    std::string source_delta_text_;
    std::vector<PartialParticipantTranslation> translations_;
    long long segment_number_;
    long long revision_;
    long long turn_number_;
};

// What one target language gained from one piece.
struct LanguageContinuation {
    std::string language_code;
    std::string text;
};

// Translates newly settled pieces of a turn into every target language of its route, telling the
// model what the listener has already been given so that it continues rather than restarts, and
// stripping what it repeats anyway. One per server; thread-safe; its translator is made on first use
// and shared.
class PartialTranslationService {
public:
    static constexpr int MAX_TRANSLATION_CONTEXT_SEGMENTS = 8;

    // interval_seconds: the least time between the starts of two requests of one session (0: none;
    // a negative one is "interval_seconds must be greater than zero."); minimum_text_characters above
    // zero.
    PartialTranslationService(std::optional<engine::AppSettings> settings,
                              std::shared_ptr<engine::Translator> translator = nullptr, double interval_seconds = 0.0,
                              int minimum_text_characters = 1);

    bool is_configured() const;
    double interval_seconds() const { return interval_seconds_; }
    bool can_translate(std::string_view text, const application::AudioTurnRoute& route) const;

    // Blocking. The per-language new parts in the route's target-language order; any failure fails
    // the whole call.
    std::vector<LanguageContinuation> translate_delta(std::string_view delta_text, const application::AudioTurnRoute& route,
                                                      const std::vector<std::string>& source_context = {},
                                                      const std::map<std::string, std::string>& translated_context_by_language = {});

    // StateError "Partial translation is not configured." without settings or translator.
    std::shared_ptr<engine::Translator> translator();

private:
    std::optional<engine::AppSettings> settings_;
    std::shared_ptr<engine::Translator> translator_;
    double interval_seconds_;
    std::size_t minimum_text_characters_;
    std::recursive_mutex mutex_;
};

// The instruction that quotes what a listener was already given in a language.
std::string continuation_instruction(std::string_view language_name, std::string_view already_given);
// The candidate without the words that repeat the end of (or all of) what was already given; two
// shared words at least, since one repeated word can be ordinary language.
std::string strip_already_given(std::string_view already_given, std::string_view candidate);

// The settled pieces of one connection's current turn, translated one after the other in the order
// received by one worker, each result handed to the handler given with it. Everything runs on the
// connection's task loop; only the model requests run on worker threads.
class PartialTranslationSession : public std::enable_shared_from_this<PartialTranslationSession> {
public:
    static constexpr int MAX_TRANSLATION_ATTEMPTS = 3;
    static constexpr double TRANSLATION_RETRY_BASE_SECONDS = 0.12;

    using ResultHandler = std::function<void(const PartialTranslationResult&)>;
    // Waits on a worker thread (the retry pauses and the pacing); replaceable for tests.
    using Pause = std::function<void(double seconds)>;

    static std::shared_ptr<PartialTranslationSession> create(std::shared_ptr<PartialTranslationService> service,
                                                             std::shared_ptr<TaskLoop> loop, Pause pause = {},
                                                             const MonotonicClock& clock = SteadyMonotonicClock::instance());

    void start_turn(long long turn_number);
    // Queues one settled piece; false when refused (not active, scheduling closed, another turn, a
    // segment number not above the last accepted one, nothing to translate). Refusals of bad values
    // are errors ("committed_text cannot be empty.", "segment_number must be greater than zero.").
    bool schedule(std::string_view delta_text, std::string_view committed_text, long long segment_number,
                  std::shared_ptr<const application::AudioTurnRoute> route, long long turn_number, ResultHandler on_result);
    void finish_scheduling();
    // done once no worker runs. A worker that ends with an error hands it over. Pieces still queued
    // from a worker that failed earlier get a fresh worker first, so that a turn never ends with a
    // piece silently untranslated.
    void wait_until_idle(std::function<void(std::exception_ptr)> done);
    void finish_turn();
    // Closes and waits for the running worker; its error is not passed on.
    void close(std::function<void()> done = {});

    bool is_active() const { return active_; }
    bool has_worker() const { return worker_running_; }
    std::size_t queued() const { return queue_.size(); }
    long long revision() const { return revision_; }
    std::size_t delivered_count() const { return delivered_; }

    PartialTranslationSession(std::shared_ptr<PartialTranslationService> service, std::shared_ptr<TaskLoop> loop,
                              Pause pause, const MonotonicClock& clock);

private:
    struct Piece {
        std::string delta;
        std::string committed;
        long long segment_number;
        long long turn_number;
        std::shared_ptr<const application::AudioTurnRoute> route;
        ResultHandler on_result;
        double enqueued_at;
    };

    void start_worker();
    void work(long long turn);
    void end_worker(std::exception_ptr error);

    std::shared_ptr<PartialTranslationService> service_;
    std::shared_ptr<TaskLoop> loop_;
    Pause pause_;
    const MonotonicClock& clock_;
    bool active_ = false;
    bool scheduling_open_ = false;
    long long turn_number_ = 0;
    long long revision_ = 0;
    long long last_segment_number_ = 0;
    double last_request_started_at_ = 0.0;
    bool any_request_ = false;
    std::size_t delivered_ = 0;
    std::vector<std::string> translated_sources_;
    std::map<std::string, std::string> accumulated_;
    std::deque<Piece> queue_;
    bool worker_running_ = false;
    std::vector<std::function<void(std::exception_ptr)>> idle_waiters_;
};

}  // namespace quorvel::backend
