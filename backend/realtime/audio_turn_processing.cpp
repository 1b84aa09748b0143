/*
 * Runs finished audio turns in the background for a connection and keeps one translation processor
 * per call. A session stamps each piece of work with the generation current at its start, and
 * compares the two when the work ends to choose between delivery, clean-up and silence. Its
 * counters have no lock and rely on being touched on the loop alone, whereas the registry guards
 * its map with a mutex. Each started task must reach finish_task exactly once, since idle waiters
 * are released when the count falls to zero.
 */
#include "backend/realtime/audio_turn_processing.hpp"

#include "common/errors.hpp"
#include "common/logger.hpp"
#include "engine/bootstrap/ai_factory.hpp"
#include "engine/bootstrap/audio_factory.hpp"
#include "engine/bootstrap/audio_turn_factory.hpp"
#include "engine/bootstrap/translation_factory.hpp"
#include "engine/core/classic_audio_turn_translator.hpp"
#include "engine/core/voice_translation_service.hpp"

namespace quorvel::backend {

namespace {

const Logger& processing_log() {
    static const Logger instance("[realtime-audio]");
    return instance;
}

}  // namespace

AudioTurnInterruption::AudioTurnInterruption(long long generation, long long interrupted_tasks_count)
    : generation_(generation), interrupted_tasks_count_(interrupted_tasks_count) {
    // Generations handed out by begin_turn start at 1, because the session's counter starts at 0
    // and is raised before it is passed here.
    if (generation_ <= 0) throw ValueError("generation must be greater than zero.");
    if (interrupted_tasks_count_ < 0) throw ValueError("interrupted_tasks_count cannot be negative.");
}

std::shared_ptr<AudioTurnProcessingSession> AudioTurnProcessingSession::create(std::shared_ptr<TaskLoop> loop) {
    if (!loop) throw TypeError("loop must be an instance of TaskLoop.");
    // Plain new because the constructor is private and out of make_shared's reach. The session has
    // to be owned by a shared_ptr, as start_processing calls shared_from_this.
    return std::shared_ptr<AudioTurnProcessingSession>(new AudioTurnProcessingSession(std::move(loop)));
}

AudioTurnInterruption AudioTurnProcessingSession::begin_turn() {
    if (closed_) throw StateError("Audio turn processing session is closed.");
    // Counts unfinished tasks of all earlier generations, including results still being delivered.
    // With generation 3 and two tasks active, the caller gets generation 4 and a count of 2.
    const auto running = static_cast<long long>(active_tasks_);
    ++generation_;
    return AudioTurnInterruption(generation_, running);
}

void AudioTurnProcessingSession::start_processing(Work work, OnCompleted on_completed, OnFailed on_failed,
                                                  OnStale on_stale) {
    if (closed_) throw StateError("Audio turn processing session is closed.");
    if (!work) throw TypeError("work must be callable.");
    if (!on_completed) throw TypeError("on_completed must be callable.");
    if (!on_failed) throw TypeError("on_failed must be callable.");
    if (!on_stale) throw TypeError("on_stale must be callable.");
    // Fixed now, not when the work ends: a begin_turn in between makes this number differ from
    // generation_ and so marks the result as stale.
    const long long generation = generation_;
    // Raised only after the argument checks, so a refused call leaves no task that would keep the
    // session from becoming idle.
    ++active_tasks_;
    auto self = shared_from_this();
    // Carries the result from the worker to the completion callback. It stays empty when the work
    // throws, so it may be dereferenced only after the error case has been dealt with.
    auto result = std::make_shared<std::optional<application::AudioTurnTranslationResult>>();
    loop_->run_blocking(
        [work = std::move(work), result] { result->emplace(work()); },
        [self, generation, result, on_completed = std::move(on_completed), on_failed = std::move(on_failed),
         on_stale = std::move(on_stale)](std::exception_ptr error) {
            if (error) {
                if (self->is_current(generation)) {
                    try {
                        // Exceptions from the handlers are logged and go no further, so that
                        // finish_task below is still reached.
                        on_failed(error);
                    } catch (...) {
                        processing_log().warning("turn failure handler failed: " + exception_text(std::current_exception(), "unknown error"));
                    }
                }
                self->finish_task();
                return;
            }
            if (!self->is_current(generation)) {
                try {
                    on_stale(**result);
                } catch (...) {
                    processing_log().warning("stale turn clean-up failed: " + exception_text(std::current_exception(), "unknown error"));
                }
                self->finish_task();
                return;
            }
            // Shared by all copies of the callback. A handler may call finished and then throw,
            // which makes the catch block call it again; without the flag one task would be
            // counted down twice and waiters could run too early.
            auto finished_once = std::make_shared<bool>(false);
            auto finished = [self, finished_once] {
                if (*finished_once) return;
                *finished_once = true;
                self->finish_task();
            };
            try {
                // The generation is not checked again after this point, so a turn begun during a
                // long delivery does not stop it here; the handler can ask is_current itself.
                on_completed(std::move(**result), finished);
            } catch (...) {
                processing_log().warning("turn delivery failed: " + exception_text(std::current_exception(), "unknown error"));
                // A handler that threw may never call finished, and the session would then never
                // become idle.
                finished();
            }
        });
}

void AudioTurnProcessingSession::close() {
    if (closed_) return;
    closed_ = true;
    ++generation_;
}

// The callback is posted even when nothing is running, so it never runs inside the caller's own
// call. Each one runs once; closing the session does not drop it.
void AudioTurnProcessingSession::wait_until_idle(std::function<void()> idle) {
    if (active_tasks_ == 0) {
        loop_->post(std::move(idle));
        return;
    }
    idle_waiters_.push_back(std::move(idle));
}

void AudioTurnProcessingSession::finish_task() {
    if (active_tasks_ > 0) --active_tasks_;
    if (active_tasks_ > 0) return;
    // Only the task that brings the count to zero gets here: with two active, the first to finish
    // returns above and the second releases the waiters. They are moved out first, so the list is
    // empty for later registrations.
    auto waiters = std::move(idle_waiters_);
    idle_waiters_.clear();
    for (auto& waiter : waiters) loop_->post(std::move(waiter));
}

AudioTurnProcessorRegistry::AudioTurnProcessorRegistry(std::optional<engine::AppSettings> settings)
    : settings_(std::move(settings)) {}

AudioTurnProcessorRegistry::~AudioTurnProcessorRegistry() { clear(); }

std::shared_ptr<application::AudioTurnProcessor> AudioTurnProcessorRegistry::get_or_create(
    const std::shared_ptr<domain::CallSession>& call_session) {
    if (!call_session) throw TypeError("call_session must be an instance of CallSession.");
    const std::string key = call_session->call_id_as_string();
    // Held through the whole build, so two callers asking for the same call cannot both build a
    // processor; the cost is that callers for other calls wait as well.
    std::lock_guard lock(mutex_);
    if (const auto found = processors_.find(key); found != processors_.end()) return found->second;
    if (!settings_) {
        throw StateError("Backend audio processing is not configured. OPENAI_API_KEY was not found in the environment.");
    }
    const auto mode = call_session->conversation()->translation_mode();
    if (!mode.is_classic()) throw StateError("Backend AudioTurnProcessor currently supports only Classic translation mode.");
    const engine::AIFactory ai_factory(*settings_);
    const engine::AudioFactory audio_factory(*settings_);
    const engine::TranslationFactory translation_factory(*settings_);
    auto client = ai_factory.create_ai_client();
    auto translator = ai_factory.create_translator(client);
    auto audio = audio_factory.create_services();
    auto service = translation_factory.create(mode, audio.recorder(), audio.speech_recognizer(), translator,
                                              audio.voice_synthesizer());
    // The factory's result is tested for the concrete type before anything is stored, so an
    // unsuitable service is refused here and not in the middle of a turn.
    if (!std::dynamic_pointer_cast<engine::VoiceTranslationService>(service)) {
        throw StateError("Classic backend processing requires VoiceTranslationService.");
    }
    auto processor = engine::AudioTurnFactory().create_classic_processor(call_session, service);
    // Last step on purpose: an exception anywhere above leaves the map unchanged and the next
    // request builds afresh.
    processors_.emplace(key, processor);
    return processor;
}

bool AudioTurnProcessorRegistry::contains(const domain::CallSession& call_session) const {
    std::lock_guard lock(mutex_);
    return processors_.count(call_session.call_id_as_string()) > 0;
}

bool AudioTurnProcessorRegistry::remove(const domain::CallSession& call_session) {
    return release(call_session.call_id_as_string());
}

bool AudioTurnProcessorRegistry::release(std::string_view call_id) {
    // Declared outside the locked block so that the processor outlives its map entry and is closed
    // after the mutex is released; a slow close then holds up no other call.
    std::shared_ptr<application::AudioTurnProcessor> processor;
    {
        std::lock_guard lock(mutex_);
        const auto found = processors_.find(std::string(call_id));
        if (found == processors_.end()) return false;
        processor = std::move(found->second);
        processors_.erase(found);
    }
    close_processor(processor);
    return true;
}

void AudioTurnProcessorRegistry::clear() {
    std::unordered_map<std::string, std::shared_ptr<application::AudioTurnProcessor>> taken;
    {
        std::lock_guard lock(mutex_);
        // Swapping empties the registry in one step under the lock. A processor added while the
        // old ones are being closed lands in the now empty map and is not affected.
        taken.swap(processors_);
    }
    for (const auto& [id, processor] : taken) close_processor(processor);
}

std::size_t AudioTurnProcessorRegistry::count() const {
    std::lock_guard lock(mutex_);
    return processors_.size();
}

void AudioTurnProcessorRegistry::close_processor(const std::shared_ptr<application::AudioTurnProcessor>& processor) {
    // A turn in flight holds its own reference to the processor and finishes with it; closing the
    // translation service only lets go of what it keeps open between turns.
    if (!processor) return;
    // Only a classic translator has a service to close here; for another kind the cast gives null
    // and the processor is merely let go.
    auto classic = std::dynamic_pointer_cast<engine::ClassicAudioTurnTranslator>(processor->translator());
    if (!classic || !classic->translation_service()) return;
    try {
        classic->translation_service()->close();
    } catch (...) {
        // Logged, not rethrown: clear must go on to the remaining processors, and it also runs
        // from the destructor, where an escaping exception would end the process.
        processing_log().warning("closing a released turn processor failed: " + exception_text(std::current_exception(), "unknown error"));
    }
}

}  // namespace quorvel::backend
