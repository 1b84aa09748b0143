#pragma once

#include <string>
#include <string_view>

#include "engine/ai/translation_client.hpp"
#include "infrastructure/openai/openai_http_client.hpp"

namespace quorvel::engine {

// The one place that sends text requests to the OpenAI API. It keeps no per-request state, so one
// instance serves several threads at once.
class AIClient : public TranslationClient {
public:
    static constexpr std::string_view DEFAULT_MODEL = "gpt-4.1-mini";
    static constexpr int MAX_OUTPUT_TOKENS = 200;
    static constexpr std::string_view LIVE_TRANSLATION_MARKER = "LIVE TRANSLATION CONTINUATION";
    static constexpr std::string_view LIVE_INTERPRETATION_MARKER = "LIVE TELEPHONE INTERPRETATION CONTINUATION";

    // An empty key is a ValueError; the endpoint comes from OPENAI_BASE_URL.
    explicit AIClient(std::string api_key, std::string model = std::string(DEFAULT_MODEL),
                      infrastructure::openai::OpenAIHttpLimits limits = {});

    // One request with these instructions and input; the trimmed answer. API failures propagate
    // unchanged after one "[translation-ai] request_failed" line.
    std::string generate_text(const std::string& instructions, const std::string& input_text) const;

    std::string translate(const std::string& text, const std::string& source_language,
                          const std::string& target_language, const TranslationContext& context = {}) override;

    // The request's input for this text and context, without sending anything.
    std::string build_translation_input(const std::string& text, const TranslationContext& context) const;

    const std::string& model() const { return model_; }

private:
    std::string model_;
    infrastructure::openai::OpenAIHttpClient client_;
};

}  // namespace quorvel::engine
