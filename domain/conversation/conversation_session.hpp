#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "domain/conversation/conversation_id.hpp"
#include "domain/conversation/conversation_memory.hpp"
#include "domain/conversation/conversation_state.hpp"
#include "domain/conversation/conversation_statistics.hpp"
#include "domain/translation/translation_mode.hpp"

namespace quorvel::domain {

// The translation side of one call: its mode, its state, a short memory of translated exchanges
// and the turn counters. One instance is shared (by std::shared_ptr) between the call and the
// services that use it; REST threads read it while the call's own thread changes it, so every
// operation holds an internal lock and getters hand out copies.
class ConversationSession {
public:
    // Every field may be given so that a stored conversation can be rebuilt in any state.
    explicit ConversationSession(TranslationMode translation_mode,
                                 ConversationId conversation_id = ConversationId::create(),
                                 ConversationState state = ConversationState::ACTIVE,
                                 ConversationStatistics statistics = ConversationStatistics(),
                                 ConversationMemory conversation_memory = ConversationMemory());

    ConversationSession(const ConversationSession&) = delete;
    ConversationSession& operator=(const ConversationSession&) = delete;

    TranslationMode translation_mode() const { return translation_mode_; }
    const ConversationId& conversation_id() const { return conversation_id_; }
    std::string conversation_id_as_string() const { return conversation_id_.as_string(); }

    ConversationState state() const;
    ConversationStatistics statistics() const;
    ConversationMemory conversation_memory() const;

    bool is_active() const { return state().is_active(); }
    bool is_paused() const { return state().is_paused(); }
    bool is_finished() const { return state().is_finished(); }

    // Active and paused conversations move freely and touch the statistics; a finished one
    // refuses activate and pause, and finish on it changes nothing.
    void activate();
    void pause();
    void finish();
    // StateError unless active: "Conversation is paused." / "Conversation has already finished."
    void ensure_active() const;

    // These three run only while active.
    void register_turn(std::string_view speaker, double translation_time_seconds = 0.0);
    void remember(std::string_view original_text, std::string_view translated_text);
    void clear_context();

    // Readable in every state.
    std::vector<ConversationMemoryItem> get_context() const;
    Json get_statistics() const;

private:
    void ensure_active_locked() const;

    const TranslationMode translation_mode_;
    const ConversationId conversation_id_;
    mutable std::mutex mutex_;
    ConversationState state_;
    ConversationStatistics statistics_;
    ConversationMemory conversation_memory_;
};

}  // namespace quorvel::domain
