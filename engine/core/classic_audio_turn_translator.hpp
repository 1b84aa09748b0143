#pragma once

#include <memory>

#include "application/ports/audio_turn_translator.hpp"
#include "common/clock.hpp"
#include "engine/core/voice_translation_service.hpp"

namespace quorvel::engine {

// Translates one spoken turn for every participant who must hear it, in Classic mode: the speech
// is recognised once and translated once per distinct target language. A turn that arrives over
// the audio WebSocket ("transport" "websocket") is only recognised and translated, since its
// deliverer streams the speech itself; any other turn is also spoken, each language to a file of
// its own. A turn without a recording is recorded from the microphone first.
class ClassicAudioTurnTranslator final : public application::AudioTurnTranslator {
public:
    static constexpr double RECORDING_LIMIT_SECONDS = 20.0;

    // A missing service is a TypeError "translation_service must be an instance of VoiceTranslationService.".
    explicit ClassicAudioTurnTranslator(std::shared_ptr<VoiceTranslationService> translation_service,
                                        const MonotonicClock& clock = SteadyMonotonicClock::instance());

    application::AudioTurnTranslationResult translate_audio_turn(const application::IncomingAudioTurn& audio_turn,
                                                                 const application::AudioTurnRoute& route) override;

    const std::shared_ptr<VoiceTranslationService>& translation_service() const { return translation_service_; }

private:
    std::shared_ptr<VoiceTranslationService> translation_service_;
    const MonotonicClock* clock_;
};

}  // namespace quorvel::engine
