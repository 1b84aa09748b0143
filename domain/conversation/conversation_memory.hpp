#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace quorvel::domain {

// One translated exchange: what was said and its translation, both trimmed.
struct ConversationMemoryItem {
    std::string original;
    std::string translated;

    Json to_dict() const { return Json{{"original", original}, {"translated", translated}}; }
    bool operator==(const ConversationMemoryItem&) const = default;
};

// The last few translated exchanges, handed to the translation engine as context.
class ConversationMemory {
public:
    static constexpr int DEFAULT_MAX_ITEMS = 6;

    // max_items must be greater than zero (ValueError).
    explicit ConversationMemory(int max_items = DEFAULT_MAX_ITEMS);

    // Appends the trimmed pair and forgets the oldest beyond max_items; one blank side is kept as
    // an empty text, two blank sides are a ValueError and change nothing.
    void add(std::string_view original_text, std::string_view translated_text);
    void trim();
    void clear() { items_.clear(); }

    // Oldest first; a copy, so the caller cannot change the memory through it.
    std::vector<ConversationMemoryItem> get_context() const { return {items_.begin(), items_.end()}; }
    std::vector<ConversationMemoryItem> to_list() const { return get_context(); }

    int max_items() const { return max_items_; }
    std::size_t items_count() const { return items_.size(); }
    bool is_empty() const { return items_.empty(); }

private:
    int max_items_;
    std::deque<ConversationMemoryItem> items_;
};

}  // namespace quorvel::domain
