/*
 * Declares the console's messages in one place, apart from the code that decides when to show
 * them. The printer writes to a ConsoleOutput it does not own and lends the same one out, so a
 * caller that prompts or prints a line itself shares its stream and lock.
 */
#pragma once

#include <string>
#include <string_view>

#include "application/ports/history_repository.hpp"
#include "common/json.hpp"
#include "domain/call/call_session.hpp"
#include "engine/dialogue/console_output.hpp"

namespace quorvel::engine {

// Every text the console shows about the call and its conversation. It only prints: it decides
// nothing, keeps nothing and never fails on its own.
class ConversationPrinter {
public:
    // Only the address is kept, so the output must outlive the printer.
    explicit ConversationPrinter(ConsoleOutput& output) : output_(&output) {}

    ConsoleOutput& output() const { return *output_; }

    // Static, so the continuous dialogue can name a speaker without holding a printer.
    static std::string get_speaker_name(std::string_view speaker);

    void show_greeting(const domain::CallSession& call) const;
    void show_empty_input() const;
    void show_interrupted() const;
    void show_input_closed() const;
    void show_goodbye() const;
    void show_translation(std::string_view speaker, std::string_view translated_text,
                          std::string_view target_language) const;
    void show_translation_error(std::string_view error) const;
    void show_voice_translation_error(std::string_view error) const;
    // Does not replace the translation: DialogueRunner shows this first and then still prints the
    // translated text.
    void show_data_save_error(std::string_view error) const;
    void show_conversation_inactive(const domain::CallSession& call) const;
    void show_status(const domain::CallSession& call) const;
    void show_statistics(const Json& statistics) const;
    void show_history(const application::History& history, const domain::CallSession& call) const;
    void show_operator_mode(const domain::CallSession& call) const;
    void show_customer_mode(const domain::CallSession& call) const;
    void show_recording_instruction() const;
    void show_paused() const;
    void show_resumed() const;
    void show_already_paused() const;
    void show_already_active() const;
    void show_finished_pause_error() const;
    void show_finished_resume_error() const;
    // The message says which action failed, and the error carries the detail, usually an
    // exception's text.
    void show_action_error(std::string_view message, std::string_view error) const;
    void show_context_cleared() const;
    void show_continuous_dialogue_started() const;
    void show_continuous_dialogue_stopped() const;

private:
    // The lock is held for one line at a time, so lines from another thread can fall between two
    // calls.
    void line(std::string_view text = {}) const { output_->line(text); }

    ConsoleOutput* output_;
};

// A real with two decimals, as the console prints times and confidences.
std::string format_two_decimals(double value);

}  // namespace quorvel::engine
