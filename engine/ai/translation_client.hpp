#pragma once

#include <map>
#include <string>
#include <variant>
#include <vector>

namespace quorvel::engine {

// One earlier phrase of the conversation: any of "original", "translated" and "mode"; a missing key
// counts as empty text.
using ContextRecord = std::map<std::string, std::string>;

// A context item is a text (an earlier source fragment or a marker line) or a record.
using ContextItem = std::variant<std::string, ContextRecord>;

// The conversation so far, oldest first.
using TranslationContext = std::vector<ContextItem>;

// The contract of a text translation client: everything above it depends only on this.
class TranslationClient {
public:
    virtual ~TranslationClient() = default;
    virtual std::string translate(const std::string& text, const std::string& source_language,
                                  const std::string& target_language, const TranslationContext& context) = 0;
};

}  // namespace quorvel::engine
