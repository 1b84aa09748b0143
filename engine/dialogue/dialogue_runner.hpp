#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "application/call/audio_turn_processor.hpp"
#include "application/conversation/conversation_service.hpp"
#include "domain/call/call_service.hpp"
#include "domain/call/call_session.hpp"
#include "engine/ai/translator.hpp"
#include "engine/core/base_translation_service.hpp"
#include "engine/dialogue/console_input.hpp"
#include "engine/dialogue/continuous_dialogue_service.hpp"
#include "engine/dialogue/conversation_printer.hpp"
#include "engine/settings/app_settings.hpp"

namespace quorvel::engine {

// Carries out the console's actions on its one call: typed and spoken translations, the continuous
// dialogue, pause and resume, clearing the context, and the displays. Every action prints its own
// failures and returns; only the user's interrupt or the end of input at a prompt leaves an action.
class DialogueRunner {
public:
    // Everything must work on one call and one conversation (ValueError otherwise); a Classic
    // conversation needs the audio-turn processor, which a Realtime one goes without.
    DialogueRunner(std::shared_ptr<domain::CallSession> call_session, std::shared_ptr<domain::CallService> call_service,
                   std::shared_ptr<Translator> translator, std::shared_ptr<BaseTranslationService> translation_service,
                   std::shared_ptr<application::ConversationService> conversation_service,
                   std::shared_ptr<ContinuousDialogueService> continuous_dialogue_service,
                   std::shared_ptr<application::AudioTurnProcessor> audio_turn_processor, AppSettings settings,
                   std::shared_ptr<ConversationPrinter> printer, ConsoleInput& input);

    void process_text(const std::string& text);
    void process_operator_voice();
    void process_customer_voice();
    void start_continuous_dialogue();
    void pause_conversation();
    void resume_conversation();
    void clear_context();
    void show_history();
    void show_statistics();
    void show_status();
    // Whether the call may act now; prints why not when it may not.
    bool ensure_call_active();

    const std::shared_ptr<domain::CallSession>& call_session() const { return call_session_; }
    const std::shared_ptr<application::AudioTurnProcessor>& audio_turn_processor() const {
        return audio_turn_processor_;
    }

private:
    void process_voice(bool customer);
    void save_and_show(std::string_view speaker, std::string_view original, std::string_view translated,
                       std::string_view source_language, std::string_view target_language, double seconds);
    void stop_continuous_dialogue();

    std::shared_ptr<domain::CallSession> call_session_;
    std::shared_ptr<domain::CallService> call_service_;
    std::shared_ptr<Translator> translator_;
    std::shared_ptr<BaseTranslationService> translation_service_;
    std::shared_ptr<application::ConversationService> conversation_service_;
    std::shared_ptr<ContinuousDialogueService> continuous_dialogue_service_;
    std::shared_ptr<application::AudioTurnProcessor> audio_turn_processor_;
    AppSettings settings_;
    std::shared_ptr<ConversationPrinter> printer_;
    ConsoleInput* input_;
};

}  // namespace quorvel::engine
