#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/ai/translation_client.hpp"
#include "engine/settings/app_settings.hpp"
#include "infrastructure/openai/openai_http_client.hpp"

namespace quorvel::engine {

// The one place that sends text requests to the OpenAI API. It keeps no per-request state, so one
// instance serves several threads at once.
class AIClient : public TranslationClient {
public:
    static constexpr std::string_view DEFAULT_MODEL = DEFAULT_TEXT_MODEL;
    static constexpr int MAX_OUTPUT_TOKENS = 200;
    static constexpr std::string_view LIVE_TRANSLATION_MARKER = "LIVE TRANSLATION CONTINUATION";
    static constexpr std::string_view LIVE_INTERPRETATION_MARKER = "LIVE TELEPHONE INTERPRETATION CONTINUATION";

    // An empty key is a ValueError; the endpoint comes from OPENAI_BASE_URL. `reasoning_effort` is
    // sent only when the model reasons (an empty one never is): other models refuse the setting.
    explicit AIClient(std::string api_key, std::string model = std::string(DEFAULT_MODEL),
                      infrastructure::openai::OpenAIHttpLimits limits = {},
                      std::string reasoning_effort = std::string(DEFAULT_TEXT_REASONING_EFFORT));

    // True for the model families that reason before they answer (gpt-5 and later, the o series).
    static bool is_reasoning_model(std::string_view model);

    // One request with these instructions and input; the trimmed answer. API failures propagate
    // unchanged after one "[translation-ai] request_failed" line.
    std::string generate_text(const std::string& instructions, const std::string& input_text) const;

    std::string translate(const std::string& text, const std::string& source_language,
                          const std::string& target_language, const TranslationContext& context = {}) override;

    // The request's input for this text and context, without sending anything.
    std::string build_translation_input(const std::string& text, const TranslationContext& context) const;

    const std::string& model() const { return model_; }
    // What the requests carry as the reasoning effort; none for a model that does not reason.
    const std::optional<std::string>& reasoning_effort() const { return reasoning_effort_; }

private:
    std::string model_;
    std::optional<std::string> reasoning_effort_;
    infrastructure::openai::OpenAIHttpClient client_;
};

}  // namespace quorvel::engine
