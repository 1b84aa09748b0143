/*
 * Creates a conversation session, a JSON-backed history store and the service that works on both,
 * and bundles them so that they cannot be mixed up. The session is made on its own first, because
 * a call has to be built around it before the remaining parts can be created. The bundle's
 * constructor then compares pointers and refuses a service tied to another session or store.
 */
#include "engine/bootstrap/conversation_factory.hpp"

#include "infrastructure/history/json_history_repository.hpp"

namespace quorvel::engine {

ConversationServices::ConversationServices(std::shared_ptr<domain::ConversationSession> session,
                                           std::shared_ptr<application::HistoryRepository> history_manager,
                                           std::shared_ptr<application::ConversationService> conversation_service)
    : session_(std::move(session)),
      history_manager_(std::move(history_manager)),
      conversation_service_(std::move(conversation_service)) {
    // Null members are refused before the comparisons, which dereference the service.
    if (!session_) throw TypeError("session must be an instance of ConversationSession.");
    if (!history_manager_) throw TypeError("history_manager must implement HistoryRepository.");
    if (!conversation_service_) throw TypeError("conversation_service must be an instance of ConversationService.");
    // Identity matters here: another session with the same mode would still be refused, since
    // messages recorded through the service would not appear in the bundle's session.
    if (conversation_service_->session() != session_) {
        throw ValueError("ConversationServices and ConversationService must use the same ConversationSession instance.");
    }
    if (conversation_service_->history_manager() != history_manager_) {
        throw ValueError("ConversationServices and ConversationService must use the same HistoryRepository instance.");
    }
}

std::shared_ptr<domain::ConversationSession> ConversationFactory::create_session(domain::TranslationMode translation_mode) const {
    return std::make_shared<domain::ConversationSession>(translation_mode);
}

// The text is parsed first and the typed overload does the rest, so both forms create sessions the
// same way.
std::shared_ptr<domain::ConversationSession> ConversationFactory::create_session(std::string_view translation_mode) const {
    return create_session(domain::TranslationMode::from_value(translation_mode));
}

// Repeated calls give separate store objects over the same configured path. Two of them do not
// count as the same store in the bundle's check.
std::shared_ptr<application::HistoryRepository> ConversationFactory::create_history_manager() const {
    return std::make_shared<infrastructure::JsonHistoryRepository>(settings_.history().file_path);
}

std::shared_ptr<application::ConversationService> ConversationFactory::create_conversation_service(
    std::shared_ptr<domain::ConversationSession> session, std::shared_ptr<application::HistoryRepository> history_manager,
    std::shared_ptr<domain::CallSession> call_session) const {
    return std::make_shared<application::ConversationService>(std::move(session), std::move(history_manager),
                                                              std::move(call_session));
}

ConversationServices ConversationFactory::create_services(const std::shared_ptr<domain::ConversationSession>& session,
                                                          const std::shared_ptr<domain::CallSession>& call_session) const {
    // All three checks run before the history store is made, so a missing object or a call holding
    // another conversation stops the build early.
    if (!session) throw TypeError("session must be an instance of ConversationSession.");
    if (!call_session) throw TypeError("call_session must be an instance of CallSession.");
    if (call_session->conversation() != session) throw ValueError("call_session must contain the provided ConversationSession.");
    auto history = create_history_manager();
    // The store is passed by copy here and moved into the bundle only on the next line. Service
    // and bundle thus share one object, as the bundle's constructor demands.
    auto service = create_conversation_service(session, history, call_session);
    return ConversationServices(session, std::move(history), std::move(service));
}

// Checks the same two links as the constructor, for a bundle that already exists. It dereferences
// the service without a null test, relying on the constructor having refused null members.
void ConversationFactory::validate_services(const ConversationServices& services) {
    if (services.conversation_service()->session() != services.session()) {
        throw ValueError("ConversationService must use the ConversationSession created by ConversationFactory.");
    }
    if (services.conversation_service()->history_manager() != services.history_manager()) {
        throw ValueError("ConversationService must use the HistoryRepository created by ConversationFactory.");
    }
}

}  // namespace quorvel::engine
