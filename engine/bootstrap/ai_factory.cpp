/*
 * Creates the AI client from the key, model and reasoning effort in the settings, with default
 * HTTP limits, and a translator over whichever client the caller passes.
 */
#include "engine/bootstrap/ai_factory.hpp"

namespace quorvel::engine {

std::shared_ptr<AIClient> AIFactory::create_ai_client() const {
    return std::make_shared<AIClient>(settings_.api_key(), settings_.ai().model, infrastructure::openai::OpenAIHttpLimits{},
                                      settings_.ai().reasoning_effort);
}

std::shared_ptr<Translator> AIFactory::create_translator(std::shared_ptr<TranslationClient> ai_client) const {
    return std::make_shared<Translator>(std::move(ai_client));
}

}  // namespace quorvel::engine
