#pragma once

#include <vector>

#include "domain/conversation/conversation_memory.hpp"
#include "engine/ai/translation_client.hpp"

namespace quorvel::engine {

// The conversation's short memory as the translation services take it: one record per exchange.
inline TranslationContext to_translation_context(const std::vector<domain::ConversationMemoryItem>& items) {
    TranslationContext context;
    context.reserve(items.size());
    for (const auto& item : items) {
        context.emplace_back(ContextRecord{{"original", item.original}, {"translated", item.translated}});
    }
    return context;
}

}  // namespace quorvel::engine
