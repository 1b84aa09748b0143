/*
 * Wires the console together from factories that are all fed the same settings. A build creates
 * the AI, audio and call services, joins them in a translation service, puts the dialogue objects
 * on top, then registers and starts the call and returns the Assistant. The call manager belongs
 * to the builder, so calls from repeated builds are registered in the same one.
 */
#include "engine/bootstrap/application_builder.hpp"

#include "engine/dialogue/command_parser.hpp"
#include "engine/dialogue/continuous_dialogue_service.hpp"
#include "engine/dialogue/dialogue_controller.hpp"
#include "engine/dialogue/dialogue_runner.hpp"

namespace quorvel::engine {

// Input and output are kept as bare pointers and must outlive the builder and the objects it
// builds. The member order matters: settings_ is initialised before the factories that copy it,
// and conversation_factory_ before the call factory that receives it.
ApplicationBuilder::ApplicationBuilder(AppSettings settings, ConsoleInput& input, ConsoleOutput& output,
                                       std::shared_ptr<infrastructure::AudioDevice> audio_device,
                                       std::chrono::milliseconds echo_guard)
    : settings_(std::move(settings)),
      input_(&input),
      output_(&output),
      echo_guard_(echo_guard),
      call_manager_(std::make_shared<domain::CallManager>()),
      ai_factory_(settings_),
      audio_factory_(settings_, std::move(audio_device)),
      conversation_factory_(std::make_shared<ConversationFactory>(settings_)),
      call_factory_(settings_, conversation_factory_, std::make_shared<domain::CallFactory>()),
      translation_factory_(settings_) {}

std::shared_ptr<Assistant> ApplicationBuilder::build(const domain::UserProfile& profile,
                                                     domain::TranslationMode translation_mode) {
    auto ai_client = ai_factory_.create_ai_client();
    // This one translator goes to both the translation service and the runner.
    auto translator = ai_factory_.create_translator(ai_client);

    const AudioServices audio = audio_factory_.create_services();

    const CallServices call = call_factory_.create_services(profile, translation_mode);
    CallFactory::validate_services(call);

    auto translation_service = translation_factory_.create(translation_mode, audio.recorder(), audio.speech_recognizer(),
                                                           translator, audio.voice_synthesizer());

    // Stays null outside classic mode, and the runner is then given the null pointer.
    std::shared_ptr<application::AudioTurnProcessor> processor;
    if (translation_mode.is_classic()) {
        // Checks the concrete type behind the shared interface, so a mismatch between mode and
        // service fails here, before the call is registered or started.
        if (!std::dynamic_pointer_cast<VoiceTranslationService>(translation_service)) {
            throw TranslationServiceError("Classic translation mode must create VoiceTranslationService.");
        }
        processor = audio_turn_factory_.create_classic_processor(call.call_session(), translation_service);
    }

    auto continuous = std::make_shared<ContinuousDialogueService>(call.call_session(), translation_service,
                                                                  call.conversation_service(), settings_, *output_,
                                                                  echo_guard_);
    auto parser = std::make_shared<CommandParser>();
    auto printer = std::make_shared<ConversationPrinter>(*output_);
    auto runner = std::make_shared<DialogueRunner>(call.call_session(), call.call_service(), translator,
                                                   translation_service, call.conversation_service(), continuous,
                                                   processor, settings_, printer, *input_);
    auto controller = std::make_shared<DialogueController>(parser, runner, printer, call.call_service(), continuous,
                                                           translation_service, *input_);

    // Must come before the Assistant is created, because its constructor refuses a call that the
    // manager does not hold.
    call_manager_->register_call(call.call_session(), call.call_service());

    try {
        call.call_service()->start();
    } catch (const std::exception& e) {
        // Marking the call as failed may throw as well; the inner handler absorbs that, so the
        // rethrow below still carries the start's error.
        try {
            call.call_service()->fail(e.what());
        } catch (const std::exception&) {
            // The start's own error is the one worth reporting.
        }
        throw;
    }
    return std::make_shared<Assistant>(call.call_session(), call_manager_, controller, printer);
}

}  // namespace quorvel::engine
