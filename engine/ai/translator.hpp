#pragma once

#include <memory>
#include <string>

#include "engine/ai/translation_client.hpp"

namespace quorvel::engine {

// Validates a translation request and the client's answer; stands between callers and the client.
class Translator {
public:
    // A null client is a TypeError "ai_client must implement TranslationClient.".
    explicit Translator(std::shared_ptr<TranslationClient> ai_client);

    // The trimmed translation. Empty fields, equal languages (ignoring case) and an answer that
    // trims to nothing are ValueErrors; client failures propagate unchanged.
    std::string translate(const std::string& text, const std::string& source_language,
                          const std::string& target_language, const TranslationContext& context = {}) const;

    const std::shared_ptr<TranslationClient>& ai_client() const { return ai_client_; }

private:
    std::shared_ptr<TranslationClient> ai_client_;
};

}  // namespace quorvel::engine
