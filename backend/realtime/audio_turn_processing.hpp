#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "application/call/audio_turn_processor.hpp"
#include "application/call/audio_turn_translation_result.hpp"
#include "backend/http/task_loop.hpp"
#include "domain/call/call_session.hpp"
#include "engine/settings/app_settings.hpp"

namespace quorvel::backend {

// What starting a new turn did to the work of earlier turns.
class AudioTurnInterruption {
public:
    // ValueError "generation must be greater than zero." / "interrupted_tasks_count cannot be negative.".
    AudioTurnInterruption(long long generation, long long interrupted_tasks_count);

    long long generation() const { return generation_; }
    long long interrupted_tasks_count() const { return interrupted_tasks_count_; }
    bool interrupted() const { return interrupted_tasks_count_ > 0; }

private:
    long long generation_;
    long long interrupted_tasks_count_;
};

// Runs the processing of one connection's finished turns in the background and stamps each with a
// generation. A new turn, or the end of the connection, raises the generation: work already running
// is not stopped (a blocking call on a worker thread cannot be interrupted safely), but its result
// is stale and goes to the clean-up handler instead of being delivered; a stale error is dropped.
// Used on the connection's loop only; outlives the connection while work is in flight.
class AudioTurnProcessingSession : public std::enable_shared_from_this<AudioTurnProcessingSession> {
public:
    // Blocking; runs on a worker thread.
    using Work = std::function<application::AudioTurnTranslationResult()>;
    // The delivery of a current result; it calls `finished` (on the loop) when it is done, and the
    // task counts as active until then.
    using OnCompleted = std::function<void(application::AudioTurnTranslationResult result, std::function<void()> finished)>;
    using OnFailed = std::function<void(std::exception_ptr error)>;
    using OnStale = std::function<void(const application::AudioTurnTranslationResult& result)>;

    static std::shared_ptr<AudioTurnProcessingSession> create(std::shared_ptr<TaskLoop> loop);

    long long generation() const { return generation_; }
    bool is_closed() const { return closed_; }
    std::size_t active_tasks_count() const { return active_tasks_; }
    bool has_active_tasks() const { return active_tasks_ > 0; }

    // A new generation, with the count of tasks still running. StateError "Audio turn processing
    // session is closed." after close.
    AudioTurnInterruption begin_turn();

    // Starts the work in the background under the current generation and returns at once. Missing
    // callables are TypeErrors ("work must be callable." ...); StateError after close.
    void start_processing(Work work, OnCompleted on_completed, OnFailed on_failed, OnStale on_stale);

    // The session is open and the generation is the current one.
    bool is_current(long long generation) const { return !closed_ && generation == generation_; }

    // No result is current from now on; nothing running is stopped. Idempotent.
    void close();

    // `idle` runs on the loop once no task is left (at once, posted, when none is running).
    void wait_until_idle(std::function<void()> idle);

private:
    explicit AudioTurnProcessingSession(std::shared_ptr<TaskLoop> loop) : loop_(std::move(loop)) {}
    void finish_task();

    std::shared_ptr<TaskLoop> loop_;
    long long generation_ = 0;
    bool closed_ = false;
    std::size_t active_tasks_ = 0;
    std::vector<std::function<void()>> idle_waiters_;
};

// The classic processors of the server's calls, one per call, built on first use from the engine
// settings; the settings also tell the whole server whether audio can be processed at all. A
// processor is released when its call has finished or left the live registry (the call service
// says so through `release`); a turn in flight keeps its own processor until it is done.
// Thread-safe; the lock is held while a processor is looked up or built, never while one is closed.
class AudioTurnProcessorRegistry {
public:
    explicit AudioTurnProcessorRegistry(std::optional<engine::AppSettings> settings = std::nullopt);
    ~AudioTurnProcessorRegistry();
    AudioTurnProcessorRegistry(const AudioTurnProcessorRegistry&) = delete;
    AudioTurnProcessorRegistry& operator=(const AudioTurnProcessorRegistry&) = delete;

    const std::optional<engine::AppSettings>& settings() const { return settings_; }
    bool is_configured() const { return settings_.has_value(); }

    // The call's processor, built when it has none. StateError without settings ("Backend audio
    // processing is not configured. OPENAI_API_KEY was not found in the environment."), for a call
    // that is not in the classic mode ("Backend AudioTurnProcessor currently supports only Classic
    // translation mode.") and for a mode whose service is not the classic one; a failed build stores
    // nothing. A null call is a TypeError "call_session must be an instance of CallSession.".
    std::shared_ptr<application::AudioTurnProcessor> get_or_create(const std::shared_ptr<domain::CallSession>& call_session);

    bool contains(const domain::CallSession& call_session) const;
    // Takes the call's processor out and closes its translation service; false when it had none.
    bool remove(const domain::CallSession& call_session);
    bool release(std::string_view call_id);
    void clear();
    std::size_t count() const;

private:
    static void close_processor(const std::shared_ptr<application::AudioTurnProcessor>& processor);

    std::optional<engine::AppSettings> settings_;
    mutable std::recursive_mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<application::AudioTurnProcessor>> processors_;
};

}  // namespace quorvel::backend
