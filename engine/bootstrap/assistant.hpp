#pragma once

#include <memory>

#include "domain/call/call_manager.hpp"
#include "domain/call/call_session.hpp"
#include "engine/dialogue/conversation_printer.hpp"
#include "engine/dialogue/dialogue_controller.hpp"

namespace quorvel::engine {

// The console's entry object over its started call: greets the user and runs the command loop.
class Assistant {
public:
    // The call must be registered in the manager as this very session (ValueError otherwise).
    // Announces itself once built.
    Assistant(std::shared_ptr<domain::CallSession> call_session, std::shared_ptr<domain::CallManager> call_manager,
              std::shared_ptr<DialogueController> dialogue_controller,
              std::shared_ptr<ConversationPrinter> conversation_printer);

    void greet() const;
    void ask() const;

    static constexpr const char* NAME = "Brimwell";
    std::string to_string() const { return NAME; }

    const std::shared_ptr<domain::CallSession>& call_session() const { return call_session_; }
    const std::shared_ptr<domain::CallManager>& call_manager() const { return call_manager_; }
    const std::shared_ptr<DialogueController>& dialogue_controller() const { return dialogue_controller_; }

private:
    std::shared_ptr<domain::CallSession> call_session_;
    std::shared_ptr<domain::CallManager> call_manager_;
    std::shared_ptr<DialogueController> dialogue_controller_;
    std::shared_ptr<ConversationPrinter> conversation_printer_;
};

}  // namespace quorvel::engine
