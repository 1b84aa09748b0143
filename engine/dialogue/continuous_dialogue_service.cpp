/*
 * Runs a spoken dialogue on its own thread, one blocking translation per turn. start() resets the
 * stop signal and the speaker and launches run_loop, which picks a direction for the current
 * speaker, runs the turn and swaps sides when it counted. stop() raises the stop signal, which the
 * loop tests between turns, and can then join the thread. One mutex orders start, stop and
 * destruction; a second one guards the speaker, which other threads may read while the loop
 * changes it.
 */
#include "engine/dialogue/continuous_dialogue_service.hpp"

#include "common/text.hpp"
#include "common/thread_name.hpp"
#include "engine/dialogue/conversation_context.hpp"
#include "engine/dialogue/conversation_printer.hpp"

namespace quorvel::engine {

ContinuousDialogueService::ContinuousDialogueService(std::shared_ptr<domain::CallSession> call_session,
                                                     std::shared_ptr<BaseTranslationService> translation_service,
                                                     std::shared_ptr<application::ConversationService> conversation_service,
                                                     AppSettings settings, ConsoleOutput& output,
                                                     std::chrono::milliseconds echo_guard)
    : call_session_(std::move(call_session)),
      translation_service_(std::move(translation_service)),
      conversation_service_(std::move(conversation_service)),
      settings_(std::move(settings)),
      output_(&output),
      echo_guard_(echo_guard) {
    if (!call_session_) throw TypeError("call_session must be an instance of CallSession.");
    if (!translation_service_) throw TypeError("translation_service must be an instance of BaseTranslationService.");
    if (!conversation_service_) throw TypeError("conversation_service must be an instance of ConversationService.");
    // Compares pointers, not contents: turns are stored through the conversation service while the
    // mode and active checks go through the call, so two equal but separate sessions would drift
    // apart.
    if (call_session_->conversation() != conversation_service_->session()) {
        throw ValueError(
            "ContinuousDialogueService, CallSession and ConversationService must use the same ConversationSession "
            "instance.");
    }
    if (conversation_service_->call_session() != call_session_) {
        throw ValueError("ContinuousDialogueService and ConversationService must use the same CallSession instance.");
    }
}

ContinuousDialogueService::~ContinuousDialogueService() {
    // Raised before the join, since the loop would otherwise have no reason to end. The join still
    // lasts until the turn in progress returns.
    stop_signal_.set();
    std::lock_guard lock(state_mutex_);
    if (thread_.joinable()) thread_.join();
}

std::string ContinuousDialogueService::current_speaker() const {
    std::lock_guard lock(speaker_mutex_);
    return current_speaker_;
}

// The customer's turn is the operator's reversed: with a call from English to German, the operator
// goes English to German and the customer German to English. The translated audio path is named
// after the listener, so the customer's turn uses the operator's file. A speaker other than
// "customer" gets the operator's direction.
DialogueDirection ContinuousDialogueService::direction_of(const std::string& speaker) const {
    const std::string operator_language = call_session_->source_language();
    const std::string customer_language = call_session_->target_language();
    const auto& audio = settings_.audio();
    if (speaker == "customer") {
        return {"customer", customer_language, operator_language, audio.customer_recording_path,
                audio.operator_translation_audio_path};
    }
    return {"operator", operator_language, customer_language, audio.operator_recording_path,
            audio.customer_translation_audio_path};
}

void ContinuousDialogueService::start() {
    std::lock_guard lock(state_mutex_);
    if (running_) throw StateError("Continuous dialogue is already running.");
    if (!call_session_->conversation()->translation_mode().is_realtime()) {
        throw StateError("Continuous dialogue is available only in Realtime mode.");
    }
    call_session_->conversation()->ensure_active();
    // A thread that has ended by itself is still to be joined before a new one takes its place.
    if (thread_.joinable()) thread_.join();
    // Cleared only after the join, because an ending run_loop raises the signal as one of its last
    // steps. Cleared earlier, it could be raised again by the old thread and the new loop would
    // end before its first turn.
    stop_signal_.clear();
    {
        std::lock_guard speaker_lock(speaker_mutex_);
        current_speaker_ = "operator";
    }
    // Set before the thread exists: a loop that ends at once writes false, and a later true here
    // would overwrite that and leave the dialogue looking busy.
    running_ = true;
    thread_ = std::thread([this] { run_loop(); });
}

void ContinuousDialogueService::stop(bool wait) {
    stop_signal_.set();
    // The dialogue's own thread must not go on to the join, as a thread cannot join itself. For
    // it, and for callers that do not wait, raising the signal is the whole job.
    if (!wait || thread_id_.load() == std::this_thread::get_id()) return;
    std::lock_guard lock(state_mutex_);
    if (!thread_.joinable()) return;
    // A thread that ended by itself is still joined below, but without this message, as no turn is
    // left to wait for.
    if (running_) output_->line("Stopping dialogue after the current turn...");
    thread_.join();
}

void ContinuousDialogueService::run_loop() {
    thread_id_ = std::this_thread::get_id();
    set_current_thread_name("continuous-dialogue");
    try {
        while (!stop_signal_.is_set() && call_session_->conversation()->is_active()) {
            const DialogueDirection direction = direction_of(current_speaker());
            // A failed turn leaves the speaker as it was, so the same side goes again. So does a
            // stop that came during a good turn; the next start() returns to the operator in
            // either case.
            if (run_turn(direction) && !stop_signal_.is_set()) {
                std::lock_guard speaker_lock(speaker_mutex_);
                current_speaker_ = current_speaker_ == "operator" ? "customer" : "operator";
            }
        }
    } catch (const std::exception& e) {
        // An exception that left a thread's function would end the process, so it is reported here
        // and the thread finishes normally.
        output_->line();
        output_->line("Continuous dialogue stopped because of an unexpected error.");
        output_->line(std::string("Reason: ") + e.what());
    }
    stop_signal_.set();
    // The id is reset before the thread ends because the system may give the same id to a later
    // thread, which stop() would then take for the dialogue's own.
    thread_id_ = std::thread::id();
    running_ = false;
}

bool ContinuousDialogueService::run_turn(const DialogueDirection& direction) {
    output_->line();
    output_->line("Current speaker: " + ConversationPrinter::get_speaker_name(direction.speaker));
    output_->line(direction.source_language + " → " + direction.target_language);
    output_->line("Speak now. The turn will end automatically after silence.");

    std::string translated;
    TranslationResult result;
    try {
        const TranslationContext context = to_translation_context(conversation_service_->get_context());
        // Blocks for the whole turn. The stop signal is not passed in, so a stop takes effect once
        // this returns or throws.
        result = translation_service_->translate_voice(direction.source_language, direction.target_language, context,
                                                       direction.recording_path, direction.translated_audio_path,
                                                       settings_.audio().recording_duration_seconds);
        const std::string recognized = text::strip(result.recognized_text);
        translated = text::strip(result.translated_text);
        // Both texts were stripped first, so one made only of spaces counts as empty. A throw here
        // lands in the handler below and becomes a failed turn, not the end of the dialogue.
        if (recognized.empty()) throw ValueError("Voice translation service returned empty recognized text.");
        if (translated.empty()) throw ValueError("Voice translation service returned empty translated text.");
        // Zero is accepted; only a negative duration is refused.
        if (result.total_duration_seconds < 0.0) throw ValueError("Voice translation service returned invalid duration.");
        // The translation has been played already; a turn in the wrong language is only kept out of
        // the conversation, and the same speaker goes again.
        const auto [matches, detection] =
            language_detection_.matches_expected_language(recognized, direction.source_language);
        if (!matches) {
            output_->line();
            output_->line("Unexpected input language.");
            output_->line("Expected: " + direction.source_language);
            output_->line("Detected code: " + detection.language_code.value_or("None"));
            output_->line("Detection confidence: " + format_two_decimals(detection.confidence));
            return false;
        }
        // Inside the try, so a turn that could not be stored does not count and the speaker keeps
        // the word.
        conversation_service_->add_translation(direction.speaker, recognized, translated, direction.source_language,
                                               direction.target_language, result.total_duration_seconds);
    } catch (const std::exception& e) {
        // After a stop was requested, a failure is expected to be of no interest to the user and
        // the turn ends without a message.
        if (stop_signal_.is_set()) return false;
        output_->line();
        output_->line("Dialogue turn failed.");
        output_->line(std::string("Reason: ") + e.what());
        output_->line("The same speaker may try again.");
        return false;
    }

    output_->line();
    output_->line(ConversationPrinter::get_speaker_name(direction.speaker) + " translation (" +
                  direction.target_language + "): " + translated);
    // A figure of zero or less is left out instead of being printed.
    if (result.post_speech_latency_seconds > 0.0) {
        output_->line("Post-speech latency: " + format_two_decimals(result.post_speech_latency_seconds) + " seconds");
    }
    if (result.speech_duration_seconds > 0.0) {
        output_->line("Speech duration: " + format_two_decimals(result.speech_duration_seconds) + " seconds");
    }
    // The stop signal ends this wait at once: a user who is leaving does not wait for the guard.
    if (!stop_signal_.is_set()) stop_signal_.wait_for(echo_guard_);
    // By now the exchange is stored, so the turn counts even if a stop cut the pause short.
    return true;
}

}  // namespace quorvel::engine
