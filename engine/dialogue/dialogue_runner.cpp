/*
 * Carries out the console's commands on one call. Text goes through the translator, a single
 * spoken turn through the audio turn processor, and the continuous dialogue through its own
 * service. Text and spoken turns meet in save_and_show(), which stores an exchange and prints it.
 * Most failures become a message and return to the command loop, while an interrupt during a
 * translation is passed on to end it. The constructor insists that the collaborators share one
 * call and one conversation.
 */
#include "engine/dialogue/dialogue_runner.hpp"

#include <chrono>

#include "application/call/incoming_audio_turn.hpp"
#include "common/text.hpp"
#include "engine/dialogue/conversation_context.hpp"

namespace quorvel::engine {

DialogueRunner::DialogueRunner(std::shared_ptr<domain::CallSession> call_session,
                               std::shared_ptr<domain::CallService> call_service, std::shared_ptr<Translator> translator,
                               std::shared_ptr<BaseTranslationService> translation_service,
                               std::shared_ptr<application::ConversationService> conversation_service,
                               std::shared_ptr<ContinuousDialogueService> continuous_dialogue_service,
                               std::shared_ptr<application::AudioTurnProcessor> audio_turn_processor,
                               AppSettings settings, std::shared_ptr<ConversationPrinter> printer, ConsoleInput& input)
    : call_session_(std::move(call_session)),
      call_service_(std::move(call_service)),
      translator_(std::move(translator)),
      translation_service_(std::move(translation_service)),
      conversation_service_(std::move(conversation_service)),
      continuous_dialogue_service_(std::move(continuous_dialogue_service)),
      audio_turn_processor_(std::move(audio_turn_processor)),
      settings_(std::move(settings)),
      printer_(std::move(printer)),
      input_(&input) {
    if (!call_session_) throw TypeError("call_session must be an instance of CallSession.");
    if (!call_service_) throw TypeError("call_service must be an instance of CallService.");
    if (!translator_) throw TypeError("translator must be an instance of Translator.");
    if (!translation_service_) throw TypeError("translation_service must be an instance of BaseTranslationService.");
    if (!conversation_service_) throw TypeError("conversation_service must be an instance of ConversationService.");
    if (!continuous_dialogue_service_) {
        throw TypeError("continuous_dialogue_service must be an instance of ContinuousDialogueService.");
    }
    if (!printer_) throw TypeError("printer must be an instance of ConversationPrinter.");
    // These checks compare identity. A service bound to another call would let a command test the
    // state of one call and change or record another.
    if (call_service_->call_session() != call_session_) {
        throw ValueError("DialogueRunner and CallService must use the same CallSession.");
    }
    if (conversation_service_->call_session() != call_session_) {
        throw ValueError("DialogueRunner and ConversationService must use the same CallSession.");
    }
    if (call_session_->conversation() != conversation_service_->session()) {
        throw ValueError("DialogueRunner, CallSession and ConversationService must use the same ConversationSession.");
    }
    // The processor may be absent, but one that is given must route for this same call.
    if (audio_turn_processor_ && audio_turn_processor_->routing_service()->call_session() != call_session_) {
        throw ValueError("DialogueRunner and AudioTurnProcessor must use the same CallSession.");
    }
    // Outside Classic mode a missing processor is accepted here, and a single spoken turn then
    // reports it when it is tried.
    if (call_session_->conversation()->translation_mode().is_classic() && !audio_turn_processor_) {
        throw ValueError("Classic mode requires AudioTurnProcessor.");
    }
}

// Both the call and its conversation must be active. A standard exception from either check is
// taken as "not active": the user is told, and the caller only has to return.
bool DialogueRunner::ensure_call_active() {
    try {
        call_service_->ensure_active();
        call_session_->conversation()->ensure_active();
        return true;
    } catch (const std::exception&) {
        printer_->show_conversation_inactive(*call_session_);
        return false;
    }
}

void DialogueRunner::save_and_show(std::string_view speaker, std::string_view original, std::string_view translated,
                                   std::string_view source_language, std::string_view target_language,
                                   double seconds) {
    // A failed save is reported but does not hide the translation, which the user has waited for
    // and still gets to see.
    try {
        conversation_service_->add_translation(speaker, original, translated, source_language, target_language,
                                               seconds);
    } catch (const std::exception& e) {
        printer_->show_data_save_error(e.what());
    }
    printer_->show_translation(speaker, translated, target_language);
}

void DialogueRunner::process_text(const std::string& text) {
    if (!ensure_call_active()) return;
    // The steady clock does not jump when the system time is changed, so the measured duration
    // cannot come out negative.
    const auto started = std::chrono::steady_clock::now();
    // Typed text is treated as the operator's, so it goes from the call's source language to its
    // target language.
    const std::string source = call_session_->source_language();
    const std::string target = call_session_->target_language();
    std::string translated;
    try {
        translated = text::strip(
            translator_->translate(text, source, target, to_translation_context(conversation_service_->get_context())));
        // Stripping comes first, so a reply of only spaces or line breaks is an error too and is
        // neither stored nor shown.
        if (translated.empty()) throw ValueError("Translator returned empty text.");
    } catch (const OperationInterrupted&) {
        throw;  // the user's Ctrl+C ends the loop, not only this action
    } catch (const std::exception& e) {
        printer_->show_translation_error(e.what());
        return;
    }
    // Taken before the save, so the stored duration covers fetching the context and translating,
    // but not writing the result.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    save_and_show("operator", text, translated, source, target, seconds);
}

void DialogueRunner::process_operator_voice() { process_voice(false); }
void DialogueRunner::process_customer_voice() { process_voice(true); }

// One path for both sides; the flag chooses the messages and whose participant id the turn
// carries.
void DialogueRunner::process_voice(bool customer) {
    if (!ensure_call_active()) return;
    if (customer) {
        printer_->show_customer_mode(*call_session_);
        // What is typed here is discarded, as only the Enter key matters. The read stands outside
        // the try below, so an interrupt or the end of input goes up to the command loop and is
        // not shown as a voice error.
        input_->read_line(printer_->output(), "Press Enter when the customer is ready to speak...");
    } else {
        printer_->show_operator_mode(*call_session_);
        input_->read_line(printer_->output(), "Press Enter when the operator is ready to speak...");
    }
    printer_->show_recording_instruction();
    try {
        const auto& participants = call_session_->participant_manager();
        const auto speaker = customer ? participants->get_client() : participants->get_operator();
        // Both sit at this computer, so both are present whoever speaks.
        for (const auto& participant : {participants->get_operator(), participants->get_client()}) {
            // Connects only a participant who is not connected yet, so later turns leave both as
            // they are.
            if (!participant->is_connected()) participant->connect();
        }
        if (!audio_turn_processor_) throw StateError("AudioTurnProcessor is not available for the current mode.");
        const application::IncomingAudioTurn turn(
            speaker->participant_id(), std::nullopt,
            Json{{"source", "desktop_dialogue"}, {"call_id", call_session_->call_id_as_string()}});
        const auto result = audio_turn_processor_->process(turn);
        // Names and languages below follow the speaker given in the result, looked up by id, not
        // the side that was asked to speak.
        const auto result_speaker = participants->get(result.speaker_id());
        // The domain calls this role client, while the console uses "customer" for it; other roles
        // keep their own name.
        const std::string speaker_name = result_speaker->role().is_client()
                                             ? std::string("customer")
                                             : std::string(result_speaker->role_as_string());
        // One exchange is stored and shown for each translation. With two recipients the same
        // recognised text is saved twice, each time with that recipient's language and the turn's
        // total duration.
        for (const auto& translation : result.translations()) {
            const auto recipient = participants->get(translation.participant_id());
            save_and_show(speaker_name, result.recognized_text(), translation.translated_text(),
                          result_speaker->language_name(), recipient->language_name(), result.total_duration_seconds());
        }
    } catch (const OperationInterrupted&) {
        // Passed on before the general handler can turn it into a voice error, so that Ctrl+C ends
        // the command loop.
        throw;
    } catch (const std::exception& e) {
        printer_->show_voice_translation_error(e.what());
    }
}

// Reports a failed stop instead of throwing, so its callers can go on to their own last step.
void DialogueRunner::stop_continuous_dialogue() {
    try {
        continuous_dialogue_service_->stop(true);
    } catch (const std::exception& e) {
        printer_->show_action_error("Continuous dialogue could not be stopped correctly.", e.what());
    }
}

void DialogueRunner::start_continuous_dialogue() {
    if (!ensure_call_active()) return;
    const auto mode = call_session_->conversation()->translation_mode();
    // The service refuses other modes as well, but testing here lets the message name the current
    // mode and comes before the dialogue is announced as started.
    if (!mode.is_realtime()) {
        printer_->show_action_error("Continuous dialogue is available only in Realtime mode.",
                                    "Current translation mode is " + mode.to_string() + ".");
        return;
    }
    // Printed before the start, because from then on the dialogue thread writes its own lines to
    // the console.
    printer_->show_continuous_dialogue_started();
    try {
        continuous_dialogue_service_->start();
        try {
            // Holds the main thread while the turns run on the other one. The prompt is empty and
            // the line is thrown away: Enter alone asks for the stop.
            input_->read_line(printer_->output(), "");
        } catch (const InputInterrupted&) {
            // The interrupt is used up here, so Ctrl+C ends the dialogue and the console returns
            // to its command prompt.
            printer_->output().line();
        }
    } catch (const std::exception& e) {
        printer_->show_action_error("Continuous dialogue could not be started.", e.what());
        // Fits a failed start as well: with no thread to join, the service's stop() returns at
        // once, and the signal it leaves raised is cleared by the next start().
        stop_continuous_dialogue();
        return;
    }
    stop_continuous_dialogue();
    printer_->show_continuous_dialogue_stopped();
}

void DialogueRunner::pause_conversation() {
    // The two states that cannot be paused are tested first, so each gets its own message; other
    // refusals arrive as exceptions from pause().
    if (call_session_->is_paused()) {
        printer_->show_already_paused();
        return;
    }
    if (call_session_->is_finished()) {
        printer_->show_finished_pause_error();
        return;
    }
    try {
        call_service_->pause();
        // Inside the try after the call, so success is announced only when pause() returned
        // normally.
        printer_->show_paused();
    } catch (const std::exception& e) {
        printer_->show_action_error("Call could not be paused.", e.what());
    }
}

void DialogueRunner::resume_conversation() {
    // Mirrors the pause: here an active call is the one with nothing to do, and a finished one
    // cannot be taken up again.
    if (call_session_->is_active()) {
        printer_->show_already_active();
        return;
    }
    if (call_session_->is_finished()) {
        printer_->show_finished_resume_error();
        return;
    }
    try {
        call_service_->resume();
        printer_->show_resumed();
    } catch (const std::exception& e) {
        printer_->show_action_error("Call could not be resumed.", e.what());
    }
}

void DialogueRunner::clear_context() {
    // Unlike the views below, this changes the conversation, so it is refused unless the call and
    // the conversation are active.
    if (!ensure_call_active()) return;
    try {
        conversation_service_->clear_context();
        printer_->show_context_cleared();
    } catch (const std::exception& e) {
        printer_->show_action_error("Conversation context could not be cleared.", e.what());
    }
}

// The three views do not ask for an active call, so they can be used while it is paused. They
// catch nothing: an exception goes up to run(), which shuts the console down and passes it on.
void DialogueRunner::show_history() { printer_->show_history(conversation_service_->get_history(), *call_session_); }
void DialogueRunner::show_statistics() { printer_->show_statistics(conversation_service_->get_statistics()); }
void DialogueRunner::show_status() { printer_->show_status(*call_session_); }

}  // namespace quorvel::engine
