#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "application/conversation/conversation_service.hpp"
#include "common/stop_signal.hpp"
#include "domain/call/call_session.hpp"
#include "engine/core/base_translation_service.hpp"
#include "engine/dialogue/console_output.hpp"
#include "engine/dialogue/language_detection_service.hpp"
#include "engine/settings/app_settings.hpp"

namespace quorvel::engine {

// One side of the spoken dialogue: who speaks, from which language into which, and the files a
// service that keeps them would use.
struct DialogueDirection {
    std::string speaker;
    std::string source_language;
    std::string target_language;
    std::string recording_path;
    std::string translated_audio_path;
};

// Lets the operator and the customer speak in turns without typing between turns: each turn is one
// spoken translation of the Realtime service, and only a turn that was recognised, translated, in
// the expected language and recorded passes the word to the other side. The turns run on a thread
// of their own so that the console's main thread can wait for the Enter key that ends them.
class ContinuousDialogueService {
public:
    // The pause after a good turn, so that the tail of the translation just played does not open
    // the next recording.
    static constexpr double ECHO_GUARD_SECONDS = 0.65;

    // The call, the conversation service and the service's call must all share one conversation
    // (ValueError otherwise); a missing collaborator is a TypeError.
    ContinuousDialogueService(std::shared_ptr<domain::CallSession> call_session,
                              std::shared_ptr<BaseTranslationService> translation_service,
                              std::shared_ptr<application::ConversationService> conversation_service,
                              AppSettings settings, ConsoleOutput& output,
                              std::chrono::milliseconds echo_guard = std::chrono::milliseconds(650));
    // Stops the dialogue and waits for its thread.
    ~ContinuousDialogueService();
    ContinuousDialogueService(const ContinuousDialogueService&) = delete;
    ContinuousDialogueService& operator=(const ContinuousDialogueService&) = delete;

    // StateError when already running, outside Realtime mode, or when the conversation is not
    // active; otherwise the dialogue starts with the operator on a new thread.
    void start();
    // Asks the dialogue to end after the current turn. With `wait`, and from any other thread than
    // the dialogue's own, waits until its thread has ended.
    void stop(bool wait = true);
    bool is_running() const { return running_.load(); }
    // "operator" or "customer": whose turn is (or would be) next.
    std::string current_speaker() const;

    const std::shared_ptr<domain::CallSession>& call_session() const { return call_session_; }
    const std::shared_ptr<BaseTranslationService>& translation_service() const { return translation_service_; }
    const std::shared_ptr<application::ConversationService>& conversation_service() const {
        return conversation_service_;
    }

    DialogueDirection direction_of(const std::string& speaker) const;

private:
    void run_loop();
    // True when the turn counted.
    bool run_turn(const DialogueDirection& direction);

    std::shared_ptr<domain::CallSession> call_session_;
    std::shared_ptr<BaseTranslationService> translation_service_;
    std::shared_ptr<application::ConversationService> conversation_service_;
    AppSettings settings_;
    ConsoleOutput* output_;
    std::chrono::milliseconds echo_guard_;

    LanguageDetectionService language_detection_;
    StopSignal stop_signal_;
    std::mutex state_mutex_;
    std::thread thread_;
    std::atomic<std::thread::id> thread_id_{};
    std::atomic<bool> running_{false};
    mutable std::mutex speaker_mutex_;
    std::string current_speaker_ = "operator";
};

}  // namespace quorvel::engine
