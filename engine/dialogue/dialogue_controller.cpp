/*
 * Drives the console from first prompt to goodbye. run() reads a line, has it parsed and passes
 * the command to dispatch(), which calls the runner or printer and answers whether to go on.
 * Leaving by command, by interrupt, by end of input or by an unexpected error leads to the same
 * shutdown() and goodbye.
 */
#include "engine/dialogue/dialogue_controller.hpp"

#include <optional>

namespace quorvel::engine {

DialogueController::DialogueController(std::shared_ptr<CommandParser> parser, std::shared_ptr<DialogueRunner> runner,
                                       std::shared_ptr<ConversationPrinter> printer,
                                       std::shared_ptr<domain::CallService> call_service,
                                       std::shared_ptr<ContinuousDialogueService> continuous_dialogue_service,
                                       std::shared_ptr<BaseTranslationService> translation_service, ConsoleInput& input)
    : parser_(std::move(parser)),
      runner_(std::move(runner)),
      printer_(std::move(printer)),
      call_service_(std::move(call_service)),
      continuous_dialogue_service_(std::move(continuous_dialogue_service)),
      translation_service_(std::move(translation_service)),
      input_(&input) {
    // shutdown() calls this service without a null test. The continuous dialogue and the
    // translation service may be null, and their steps are then skipped.
    if (!call_service_) throw TypeError("call_service must be an instance of CallService.");
}

bool DialogueController::dispatch(const ParsedDialogueInput& input) {
    // Ctrl+C during a phrase's or a spoken turn's work stops it at once and ends the loop. The
    // continuous dialogue takes Ctrl+C as its own stop and is left out.
    std::optional<InterruptibleWork> interruptible;
    if (input.command == DialogueCommand::TEXT || input.command == DialogueCommand::OPERATOR ||
        input.command == DialogueCommand::CUSTOMER) {
        // Lives until dispatch() returns, so it covers the one action and not the next prompt.
        interruptible.emplace();
    }
    switch (input.command) {
        case DialogueCommand::EMPTY: printer_->show_empty_input(); break;
        // Only ends the loop; the closing work is left to run(), which does it for the other ways
        // out too.
        case DialogueCommand::EXIT: return false;
        case DialogueCommand::HISTORY: runner_->show_history(); break;
        case DialogueCommand::STATISTICS: runner_->show_statistics(); break;
        case DialogueCommand::STATUS: runner_->show_status(); break;
        case DialogueCommand::PAUSE: runner_->pause_conversation(); break;
        case DialogueCommand::RESUME: runner_->resume_conversation(); break;
        case DialogueCommand::DIALOGUE: runner_->start_continuous_dialogue(); break;
        case DialogueCommand::CLEAR_CONTEXT: runner_->clear_context(); break;
        case DialogueCommand::OPERATOR: runner_->process_operator_voice(); break;
        case DialogueCommand::CUSTOMER: runner_->process_customer_voice(); break;
        case DialogueCommand::TEXT: runner_->process_text(input.original_text); break;
    }
    return true;
}

void DialogueController::run() {
    try {
        for (;;) {
            const std::string line = input_->read_line(printer_->output(), "\nChoose a command or type a phrase: ");
            if (!dispatch(parser_->parse(line))) break;
        }
    } catch (const OperationInterrupted&) {
        // Reached from two places: an interrupt at a prompt, whose InputInterrupted is one of
        // these, and work that an interrupt stopped inside dispatch().
        printer_->show_interrupted();
    } catch (const InputClosed&) {
        printer_->show_input_closed();
    } catch (...) {
        // Runs before the rethrow, while the exception is still held. Standard exceptions from the
        // closing steps are reported inside shutdown(), so they do not take the place of the
        // original error.
        shutdown();
        printer_->show_goodbye();
        throw;
    }
    shutdown();
    printer_->show_goodbye();
}

void DialogueController::shutdown() {
    if (shut_down_) return;
    // Set before the steps, so a later call does nothing even if one of them failed.
    shut_down_ = true;
    if (continuous_dialogue_service_) {
        try {
            // Comes first and waits for the thread, so no turn of the dialogue is still running
            // when the call is completed and the translation service is closed.
            continuous_dialogue_service_->stop(true);
        } catch (const std::exception& e) {
            printer_->show_action_error("Warning: continuous dialogue could not be stopped correctly.", e.what());
        }
    }
    try {
        call_service_->complete();
    } catch (const std::exception& e) {
        printer_->show_action_error("Warning: call could not be completed correctly.", e.what());
    }
    if (translation_service_) {
        try {
            translation_service_->close();
        } catch (const std::exception& e) {
            printer_->show_action_error("Warning: voice translation service could not be closed correctly.", e.what());
        }
    }
}

}  // namespace quorvel::engine
