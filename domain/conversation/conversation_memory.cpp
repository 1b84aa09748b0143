/*
 * Keeps a bounded queue of translated pairs: add strips and checks a pair before storing it, then
 * drops the oldest beyond the limit.
 */
#include "domain/conversation/conversation_memory.hpp"

#include "common/errors.hpp"
#include "common/text.hpp"

namespace quorvel::domain {

ConversationMemory::ConversationMemory(int max_items) : max_items_(max_items) {
    if (max_items <= 0) throw ValueError("max_items must be greater than zero.");
}

void ConversationMemory::add(std::string_view original_text, std::string_view translated_text) {
    ConversationMemoryItem item{text::strip(original_text), text::strip(translated_text)};
    if (item.original.empty() && item.translated.empty()) {
        throw ValueError("Conversation memory item cannot contain two empty texts.");
    }
    items_.push_back(std::move(item));
    trim();
}

// The cast relies on the constructor's check, since a negative limit would turn into a huge one
// and nothing would be dropped. With a limit of 6, a seventh pair pushes out the first.
void ConversationMemory::trim() {
    while (items_.size() > static_cast<std::size_t>(max_items_)) items_.pop_front();
}

}  // namespace quorvel::domain
