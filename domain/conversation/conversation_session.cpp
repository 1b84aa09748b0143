/*
 * Guards one conversation's state, statistics and memory with a single mutex. Each locking method
 * takes it once, and those that need an active conversation test the state under that same lock
 * before changing anything. State changes and turns also move the last activity time in the
 * statistics. The mode and the id are const and are read without the lock.
 */
#include "domain/conversation/conversation_session.hpp"

#include "common/errors.hpp"

namespace quorvel::domain {

ConversationSession::ConversationSession(TranslationMode translation_mode, ConversationId conversation_id,
                                         ConversationState state, ConversationStatistics statistics,
                                         ConversationMemory conversation_memory)
    : translation_mode_(translation_mode),
      conversation_id_(conversation_id),
      state_(state),
      statistics_(std::move(statistics)),
      conversation_memory_(std::move(conversation_memory)) {}

ConversationState ConversationSession::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

ConversationStatistics ConversationSession::statistics() const {
    std::lock_guard lock(mutex_);
    return statistics_;
}

ConversationMemory ConversationSession::conversation_memory() const {
    std::lock_guard lock(mutex_);
    return conversation_memory_;
}

void ConversationSession::activate() {
    std::lock_guard lock(mutex_);
    // Only the finished state is refused, so activating an already active conversation succeeds
    // and still updates the last activity time.
    if (state_.is_finished()) throw StateError("Finished conversation cannot be activated.");
    state_ = ConversationState::ACTIVE;
    statistics_.touch();
}

void ConversationSession::pause() {
    std::lock_guard lock(mutex_);
    if (state_.is_finished()) throw StateError("Finished conversation cannot be paused.");
    state_ = ConversationState::PAUSED;
    statistics_.touch();
}

void ConversationSession::finish() {
    std::lock_guard lock(mutex_);
    // Returning before touch keeps the last activity time, and so the duration, at the moment of
    // the first finish.
    if (state_.is_finished()) return;
    state_ = ConversationState::FINISHED;
    statistics_.touch();
}

// The caller must already hold mutex_. Calling ensure_active from a method that has the lock would
// lock the non-recursive mutex twice.
void ConversationSession::ensure_active_locked() const {
    if (state_.is_paused()) throw StateError("Conversation is paused.");
    if (state_.is_finished()) throw StateError("Conversation has already finished.");
}

// The answer may be out of date as soon as the lock is released, so the changing methods repeat
// the test under their own lock.
void ConversationSession::ensure_active() const {
    std::lock_guard lock(mutex_);
    ensure_active_locked();
}

void ConversationSession::register_turn(std::string_view speaker, double translation_time_seconds) {
    std::lock_guard lock(mutex_);
    ensure_active_locked();
    statistics_.register_turn(speaker, translation_time_seconds);
}

void ConversationSession::remember(std::string_view original_text, std::string_view translated_text) {
    std::lock_guard lock(mutex_);
    ensure_active_locked();
    // Adds to the memory alone: neither the turn counters nor the last activity time change here.
    conversation_memory_.add(original_text, translated_text);
}

void ConversationSession::clear_context() {
    std::lock_guard lock(mutex_);
    ensure_active_locked();
    conversation_memory_.clear();
    statistics_.touch();
}

std::vector<ConversationMemoryItem> ConversationSession::get_context() const {
    std::lock_guard lock(mutex_);
    return conversation_memory_.get_context();
}

Json ConversationSession::get_statistics() const {
    std::lock_guard lock(mutex_);
    // Built under the lock, so the counters and the values derived from them belong to one moment.
    return statistics_.to_dict();
}

}  // namespace quorvel::domain
