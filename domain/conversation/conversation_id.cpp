/*
 * Reads a conversation id from stored text, stripping it first so that blank text gets its own
 * error before UUID parsing.
 */
#include "domain/conversation/conversation_id.hpp"

#include "common/errors.hpp"
#include "common/text.hpp"

namespace quorvel::domain {

ConversationId ConversationId::restore(std::string_view value) {
    const std::string trimmed = text::strip(value);
    if (trimmed.empty()) throw ValueError("Conversation ID cannot be empty.");
    return ConversationId(Uuid::parse(trimmed));
}

}  // namespace quorvel::domain
