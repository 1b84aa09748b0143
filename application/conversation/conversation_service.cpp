/*
 * Records the translated turns of one conversation within one call and answers questions about
 * them. A turn passes through input checks, then updates the shared session's memory and
 * statistics, and finally becomes a history record that is kept in memory and saved. The list in
 * memory is loaded at construction and serves all history reads, so changes made to the store by
 * others appear only after reload_history. It holds whatever the store returned, other
 * conversations included, which is why the narrower views filter it by id.
 */
#include "application/conversation/conversation_service.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "application/call/record_checks.hpp"
#include "application/shared/require_collaborator.hpp"
#include "common/errors.hpp"
#include "common/text.hpp"
#include "common/time.hpp"

namespace quorvel::application {

namespace {

std::string supported_speaker(std::string_view speaker) {
    // The normalised form is what gets stored: " Operator " is accepted and recorded as
    // "operator".
    std::string normalized = text::casefold(text::strip(speaker));
    const auto& supported = ConversationService::SUPPORTED_SPEAKERS;
    if (std::find(supported.begin(), supported.end(), normalized) == supported.end()) {
        throw ValueError("speaker must be 'operator' or 'customer'.");
    }
    return normalized;
}

// A time that is not a finite number would turn the conversation's total into NaN for good and be
// written to the history as null.
double checked_time(double seconds) {
    // This test has to exist beside the next one, because NaN compares false with every number and
    // would pass a check for negative values.
    if (!std::isfinite(seconds)) throw ValueError("translation_time_seconds must be a finite number.");
    if (seconds < 0.0) throw ValueError("translation_time_seconds cannot be negative.");
    return seconds;
}

}  // namespace

ConversationService::ConversationService(std::shared_ptr<domain::ConversationSession> session,
                                         std::shared_ptr<HistoryRepository> history_manager,
                                         std::shared_ptr<domain::CallSession> call_session, const WallClock& clock)
    : session_(require_collaborator(std::move(session), "session must be an instance of ConversationSession.")),
      history_manager_(
          require_collaborator(std::move(history_manager), "history_manager must implement HistoryRepository.")),
      call_session_(require_collaborator(std::move(call_session), "call_session must be an instance of CallSession.")),
      clock_(&clock) {
    // The pointers are compared, not the contents. Each history record takes its call id from one
    // object and its conversation id from the other, so two different sessions would link a call
    // to a conversation that is not its own.
    if (call_session_->conversation() != session_) {
        throw ValueError("call_session and ConversationService must use the same ConversationSession instance.");
    }
    // Loading comes after the check, so a mismatched pair is refused without touching the store.
    history_ = history_manager_->load_history();
}

HistoryRecord ConversationService::add_translation(std::string_view speaker, std::string_view original_text,
                                                   std::string_view translated_text, std::string_view source_language,
                                                   std::string_view target_language, double translation_time_seconds) {
    // All inputs are checked before the session is touched, so a rejected turn leaves memory,
    // statistics and history as they were.
    const std::string normalized_speaker = supported_speaker(speaker);
    const std::string original = required_text(original_text, "original_text");
    const std::string translated = required_text(translated_text, "translated_text");
    const std::string source = required_text(source_language, "source_language");
    const std::string target = required_text(target_language, "target_language");
    const double seconds = checked_time(translation_time_seconds);
    // Only the comparison is folded: "EN" and "en" count as the same language, while the record
    // keeps the spelling given.
    if (text::casefold(source) == text::casefold(target)) {
        throw ValueError("Source and target languages must be different.");
    }
    // Placed after the input checks, so bad input is reported first, and before the first change
    // to the session, so an error here leaves no half-recorded turn.
    session_->ensure_active();

    session_->remember(original, translated);
    // This must come before the record is built, because turn_number reads the count from the
    // session's statistics.
    session_->register_turn(normalized_speaker, seconds);

    HistoryRecord record{
        {"call_id", call_session_->call_id_as_string()},
        {"conversation_id", session_->conversation_id_as_string()},
        {"user_id", call_session_->user_id()},
        {"speaker", normalized_speaker},
        {"source_language", source},
        {"target_language", target},
        {"translation_mode", std::string(session_->translation_mode().value())},
        {"original", original},
        {"translated", translated},
        {"translation_time_seconds", seconds},
        {"turn_number", session_->statistics().turns_count()},
        {"created_at", to_iso(clock_->now())},
    };
    history_.push_back(record);
    // The whole list is handed over each time, not just the new record, so history_ must contain
    // everything that is to be kept.
    history_manager_->save_history(history_);
    return record;
}

std::vector<domain::ConversationMemoryItem> ConversationService::get_context() const {
    return session_->get_context();
}

void ConversationService::clear_context() {
    session_->clear_context();
}

History ConversationService::get_history() const {
    // Returns a copy of the full list, not limited to the current call or conversation; changing
    // it does not affect the service.
    return history_;
}

History ConversationService::get_conversation_history() const {
    return matching("conversation_id", session_->conversation_id_as_string());
}

History ConversationService::get_call_history() const {
    return matching("call_id", call_session_->call_id_as_string());
}

Json ConversationService::get_statistics() const {
    Json statistics{
        {"call_id", call_session_->call_id_as_string()},
        {"call_state", std::string(call_session_->state().value())},
        {"conversation_id", session_->conversation_id_as_string()},
        {"state", std::string(session_->state().value())},
        {"user_id", call_session_->user_id()},
        {"user_name", call_session_->user_name()},
        {"translation_mode", std::string(session_->translation_mode().value())},
        {"direction", call_session_->direction()},
    };
    // The result needs a name because items() refers to the object it is called on; a temporary
    // could be gone while the loop still reads it. Keys from the session are written last and
    // replace equal ones set above.
    const Json turns = session_->get_statistics();
    for (const auto& [key, value] : turns.items()) statistics[key] = value;
    return statistics;
}

void ConversationService::pause_conversation() {
    session_->pause();
}

void ConversationService::resume_conversation() {
    session_->activate();
}

void ConversationService::finish_conversation() {
    session_->finish();
}

void ConversationService::reload_history() {
    history_ = history_manager_->load_history();
}

void ConversationService::clear_history() {
    // Empties the history of every conversation and call in the list, not just the current one,
    // and saves the empty list. The session's context and statistics are not touched.
    history_.clear();
    history_manager_->save_history(history_);
}

// Older stored records may lack the key or hold something other than an object; they never match.
History ConversationService::matching(const char* key, const std::string& value) const {
    History found;
    // The tests must keep this order: at() throws when the key is missing, so it may run only once
    // the record is known to be an object with that key. Matches keep their order in the history.
    std::copy_if(history_.begin(), history_.end(), std::back_inserter(found), [&](const HistoryRecord& record) {
        return record.is_object() && record.contains(key) && record.at(key) == value;
    });
    return found;
}

}  // namespace quorvel::application
