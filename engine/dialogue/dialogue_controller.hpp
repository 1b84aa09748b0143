#pragma once

#include <memory>

#include "domain/call/call_service.hpp"
#include "engine/core/base_translation_service.hpp"
#include "engine/dialogue/command_parser.hpp"
#include "engine/dialogue/console_input.hpp"
#include "engine/dialogue/continuous_dialogue_service.hpp"
#include "engine/dialogue/conversation_printer.hpp"
#include "engine/dialogue/dialogue_runner.hpp"

namespace quorvel::engine {

// The console's command loop: reads a line, hands the command to the runner, and at the end, however
// the loop ended, shuts the console down and says goodbye.
class DialogueController {
public:
    DialogueController(std::shared_ptr<CommandParser> parser, std::shared_ptr<DialogueRunner> runner,
                       std::shared_ptr<ConversationPrinter> printer, std::shared_ptr<domain::CallService> call_service,
                       std::shared_ptr<ContinuousDialogueService> continuous_dialogue_service,
                       std::shared_ptr<BaseTranslationService> translation_service, ConsoleInput& input);

    // Returns when the user leaves, the input ends or the user interrupts; an error no action
    // expects still runs the shutdown and the goodbye, then reaches the caller.
    void run();
    // Stops the continuous dialogue (waiting for its thread), completes the call and closes the
    // translation service, each step even when an earlier one failed. Only the first call acts.
    void shutdown();

    const std::shared_ptr<DialogueRunner>& runner() const { return runner_; }

private:
    // False when the user asked to leave.
    bool dispatch(const ParsedDialogueInput& input);

    std::shared_ptr<CommandParser> parser_;
    std::shared_ptr<DialogueRunner> runner_;
    std::shared_ptr<ConversationPrinter> printer_;
    std::shared_ptr<domain::CallService> call_service_;
    std::shared_ptr<ContinuousDialogueService> continuous_dialogue_service_;
    std::shared_ptr<BaseTranslationService> translation_service_;
    ConsoleInput* input_;
    bool shut_down_ = false;
};

}  // namespace quorvel::engine
