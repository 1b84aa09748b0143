/*
 * Checks a translation request before it reaches the client, and the client's answer before it
 * reaches the caller. The three fields are trimmed first, so the language comparison and the
 * client both work on the trimmed values. No result is kept between calls.
 */
#include "engine/ai/translator.hpp"

#include "common/errors.hpp"
#include "common/text.hpp"

namespace quorvel::engine {

namespace {

std::string required(const std::string& value, const char* name) {
    std::string trimmed = text::strip(value);
    if (trimmed.empty()) throw ValueError(std::string(name) + " cannot be empty.");
    return trimmed;
}

}  // namespace

Translator::Translator(std::shared_ptr<TranslationClient> ai_client) : ai_client_(std::move(ai_client)) {
    if (!ai_client_) throw TypeError("ai_client must implement TranslationClient.");
}

std::string Translator::translate(const std::string& text, const std::string& source_language,
                                  const std::string& target_language, const TranslationContext& context) const {
    const std::string phrase = required(text, "text");
    const std::string source = required(source_language, "source_language");
    const std::string target = required(target_language, "target_language");
    // Compared after trimming and case folding, so " EN" and "en" count as equal and the client is
    // not called.
    if (text::casefold(source) == text::casefold(target)) throw ValueError("Source and target languages must be different.");
    const TranslationContext copied = context;
    // Trimmed before the emptiness test, so an answer of blanks alone is refused too.
    const std::string answer = text::strip(ai_client_->translate(phrase, source, target, copied));
    if (answer.empty()) throw ValueError("Translation client returned empty text.");
    return answer;
}

}  // namespace quorvel::engine
