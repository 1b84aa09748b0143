/*
 * Ties a registered call to the objects that talk to the user. The constructor proves that the
 * parts belong together; after that, greeting goes to the printer and asking hands control to the
 * dialogue controller's loop.
 */
#include "engine/bootstrap/assistant.hpp"

namespace quorvel::engine {

Assistant::Assistant(std::shared_ptr<domain::CallSession> call_session, std::shared_ptr<domain::CallManager> call_manager,
                     std::shared_ptr<DialogueController> dialogue_controller,
                     std::shared_ptr<ConversationPrinter> conversation_printer)
    : call_session_(std::move(call_session)),
      call_manager_(std::move(call_manager)),
      dialogue_controller_(std::move(dialogue_controller)),
      conversation_printer_(std::move(conversation_printer)) {
    // The null checks come first because the registration checks below dereference both the
    // session and the manager.
    if (!call_session_) throw TypeError("call_session must be an instance of CallSession.");
    if (!call_manager_) throw TypeError("call_manager must be an instance of CallManager.");
    if (!dialogue_controller_) throw TypeError("dialogue_controller must be an instance of DialogueController.");
    if (!conversation_printer_) throw TypeError("conversation_printer must be an instance of ConversationPrinter.");
    if (!call_manager_->contains(call_session_->call_id())) {
        throw ValueError("Assistant call session must be registered in CallManager.");
    }
    // Compares pointers, not contents: a different session object under the same id is refused.
    if (call_manager_->get_session(call_session_->call_id()) != call_session_) {
        throw ValueError("CallManager contains another CallSession with the same CallId.");
    }
    // Printed last, so a rejected construction announces nothing.
    conversation_printer_->output().line("Assistant created.");
}

void Assistant::greet() const { conversation_printer_->show_greeting(*call_session_); }

void Assistant::ask() const { dialogue_controller_->run(); }

}  // namespace quorvel::engine
