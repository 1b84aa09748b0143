#pragma once

#include <array>
#include <memory>
#include <string_view>
#include <vector>

#include "application/ports/history_repository.hpp"
#include "common/clock.hpp"
#include "common/json.hpp"
#include "domain/call/call_session.hpp"
#include "domain/conversation/conversation_memory.hpp"
#include "domain/conversation/conversation_session.hpp"

namespace quorvel::application {

// The conversation of one call as the console mode drives it: each finished translation goes into
// the conversation's memory and statistics and is appended to the persistent translation history.
// The history is loaded once and held in memory; every change saves the whole list. No lock: one
// thread at a time uses a conversation and its service.
class ConversationService {
public:
    static constexpr std::array<std::string_view, 2> SUPPORTED_SPEAKERS{"operator", "customer"};

    // The call must hold this very conversation (ValueError otherwise); a null argument is a
    // TypeError. The repository's errors while loading reach the caller.
    ConversationService(std::shared_ptr<domain::ConversationSession> session,
                        std::shared_ptr<HistoryRepository> history_manager,
                        std::shared_ptr<domain::CallSession> call_session,
                        const WallClock& clock = SystemWallClock::instance());

    const std::shared_ptr<domain::ConversationSession>& session() const { return session_; }
    const std::shared_ptr<HistoryRepository>& history_manager() const { return history_manager_; }
    const std::shared_ptr<HistoryRepository>& history_repository() const { return history_manager_; }
    const std::shared_ptr<domain::CallSession>& call_session() const { return call_session_; }

    // Records one finished translation and returns a copy of its history record. A refused
    // translation changes nothing. When saving fails the error reaches the caller, but the turn
    // stays counted and remembered and the record stays held, so the next successful save writes it.
    HistoryRecord add_translation(std::string_view speaker, std::string_view original_text,
                                  std::string_view translated_text, std::string_view source_language,
                                  std::string_view target_language, double translation_time_seconds = 0.0);

    std::vector<domain::ConversationMemoryItem> get_context() const;
    // The memory only; the history and the turn counts stay.
    void clear_context();

    // Copies, oldest first.
    History get_history() const;
    History get_conversation_history() const;
    // Records without "call_id" are left out.
    History get_call_history() const;

    // The call's and the conversation's identity and state followed by the turn statistics.
    Json get_statistics() const;

    void pause_conversation();
    void resume_conversation();
    void finish_conversation();

    void reload_history();
    void clear_history();

private:
    History matching(const char* key, const std::string& value) const;

    std::shared_ptr<domain::ConversationSession> session_;
    std::shared_ptr<HistoryRepository> history_manager_;
    std::shared_ptr<domain::CallSession> call_session_;
    const WallClock* clock_;
    History history_;
};

}  // namespace quorvel::application
