#pragma once

#include <chrono>
#include <memory>

#include "domain/call/call_manager.hpp"
#include "domain/users/user_profile.hpp"
#include "engine/bootstrap/ai_factory.hpp"
#include "engine/bootstrap/assistant.hpp"
#include "engine/bootstrap/audio_factory.hpp"
#include "engine/bootstrap/audio_turn_factory.hpp"
#include "engine/bootstrap/call_factory.hpp"
#include "engine/bootstrap/conversation_factory.hpp"
#include "engine/bootstrap/translation_factory.hpp"
#include "engine/dialogue/console_input.hpp"
#include "engine/dialogue/console_output.hpp"

namespace quorvel::engine {

// The console's composition root: from a profile and a mode, the whole console over a started call
// that is registered in the builder's own call manager.
class ApplicationBuilder {
public:
    // The sound card is the given device, the machine's own by default.
    ApplicationBuilder(AppSettings settings, ConsoleInput& input, ConsoleOutput& output,
                       std::shared_ptr<infrastructure::AudioDevice> audio_device = nullptr,
                       std::chrono::milliseconds echo_guard = std::chrono::milliseconds(650));

    // Fails with the first step's error; a call whose start failed is marked failed.
    std::shared_ptr<Assistant> build(const domain::UserProfile& profile, domain::TranslationMode translation_mode);

    const std::shared_ptr<domain::CallManager>& call_manager() const { return call_manager_; }
    const AppSettings& settings() const { return settings_; }

private:
    AppSettings settings_;
    ConsoleInput* input_;
    ConsoleOutput* output_;
    std::chrono::milliseconds echo_guard_;
    std::shared_ptr<domain::CallManager> call_manager_;
    AIFactory ai_factory_;
    AudioFactory audio_factory_;
    std::shared_ptr<ConversationFactory> conversation_factory_;
    CallFactory call_factory_;
    TranslationFactory translation_factory_;
    AudioTurnFactory audio_turn_factory_;
};

}  // namespace quorvel::engine
