#pragma once

#include <memory>

#include "engine/ai/ai_client.hpp"
#include "engine/ai/translator.hpp"
#include "engine/settings/app_settings.hpp"

namespace quorvel::engine {

// Builds the text translation objects from the settings; a new object on every call.
class AIFactory {
public:
    explicit AIFactory(AppSettings settings) : settings_(std::move(settings)) {}

    // With the API key and the text model.
    std::shared_ptr<AIClient> create_ai_client() const;
    // Over the given client (a null one is a TypeError).
    std::shared_ptr<Translator> create_translator(std::shared_ptr<TranslationClient> ai_client) const;

    const AppSettings& settings() const { return settings_; }

private:
    AppSettings settings_;
};

}  // namespace quorvel::engine
