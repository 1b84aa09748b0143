#pragma once

#include <memory>
#include <string_view>

#include "application/conversation/conversation_service.hpp"
#include "application/ports/history_repository.hpp"
#include "domain/call/call_session.hpp"
#include "domain/conversation/conversation_session.hpp"
#include "engine/settings/app_settings.hpp"

namespace quorvel::engine {

// One conversation with its history store and its service; all three belong together.
class ConversationServices {
public:
    // The service must use this very session and this very store (ValueError otherwise); null
    // members are TypeErrors.
    ConversationServices(std::shared_ptr<domain::ConversationSession> session,
                         std::shared_ptr<application::HistoryRepository> history_manager,
                         std::shared_ptr<application::ConversationService> conversation_service);

    const std::shared_ptr<domain::ConversationSession>& session() const { return session_; }
    const std::shared_ptr<application::HistoryRepository>& history_manager() const { return history_manager_; }
    const std::shared_ptr<application::ConversationService>& conversation_service() const { return conversation_service_; }

private:
    std::shared_ptr<domain::ConversationSession> session_;
    std::shared_ptr<application::HistoryRepository> history_manager_;
    std::shared_ptr<application::ConversationService> conversation_service_;
};

// Builds the console's conversation objects from the settings; a new object on every call.
class ConversationFactory {
public:
    explicit ConversationFactory(AppSettings settings) : settings_(std::move(settings)) {}

    std::shared_ptr<domain::ConversationSession> create_session(domain::TranslationMode translation_mode) const;
    std::shared_ptr<domain::ConversationSession> create_session(std::string_view translation_mode) const;
    // The JSON history file of the settings.
    std::shared_ptr<application::HistoryRepository> create_history_manager() const;
    // The call must hold this session (ValueError otherwise); loading the history file happens here.
    std::shared_ptr<application::ConversationService> create_conversation_service(
        std::shared_ptr<domain::ConversationSession> session,
        std::shared_ptr<application::HistoryRepository> history_manager,
        std::shared_ptr<domain::CallSession> call_session) const;
    // A new history store and service for this conversation of this call.
    ConversationServices create_services(const std::shared_ptr<domain::ConversationSession>& session,
                                         const std::shared_ptr<domain::CallSession>& call_session) const;
    // ValueError when the bundle's service does not use the bundle's session and store.
    static void validate_services(const ConversationServices& services);

    const AppSettings& settings() const { return settings_; }

private:
    AppSettings settings_;
};

}  // namespace quorvel::engine
