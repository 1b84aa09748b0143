/*
 * Creates the recorder, recogniser and synthesiser from one copy of the settings and bundles them
 * in AudioServices, which refuses a null part. The recorder and the synthesiser share the
 * factory's device and clock, while the recogniser needs neither.
 */
#include "engine/bootstrap/audio_factory.hpp"

#include "infrastructure/media/portaudio_device.hpp"

namespace quorvel::engine {

AudioServices::AudioServices(std::shared_ptr<AudioRecorder> recorder, std::shared_ptr<SpeechRecognizer> speech_recognizer,
                             std::shared_ptr<VoiceSynthesizer> voice_synthesizer)
    : recorder_(std::move(recorder)),
      speech_recognizer_(std::move(speech_recognizer)),
      voice_synthesizer_(std::move(voice_synthesizer)) {
    if (!recorder_) throw TypeError("recorder must be an instance of AudioRecorder.");
    if (!speech_recognizer_) throw TypeError("speech_recognizer must be an instance of SpeechRecognizer.");
    if (!voice_synthesizer_) throw TypeError("voice_synthesizer must be an instance of VoiceSynthesizer.");
}

// A null device is replaced once, here, so later services get the same PortAudio object and not
// one each. The clock is kept by address and must outlive the factory and the services that use
// it.
AudioFactory::AudioFactory(AppSettings settings, std::shared_ptr<infrastructure::AudioDevice> device,
                           const MonotonicClock& clock)
    : settings_(std::move(settings)),
      device_(device ? std::move(device) : std::make_shared<infrastructure::PortAudioDevice>()),
      clock_(&clock) {}

std::shared_ptr<AudioRecorder> AudioFactory::create_audio_recorder() const {
    return std::make_shared<AudioRecorder>(settings_.audio().sample_rate, settings_.audio().channels, device_, *clock_);
}

// The HTTP limits are left at their defaults. A blank key or model makes the recogniser's
// constructor throw, so create_services fails as well.
std::shared_ptr<SpeechRecognizer> AudioFactory::create_speech_recognizer() const {
    return std::make_shared<SpeechRecognizer>(settings_.api_key(), settings_.speech_recognition().model);
}

std::shared_ptr<VoiceSynthesizer> AudioFactory::create_voice_synthesizer() const {
    return std::make_shared<VoiceSynthesizer>(settings_.api_key(), settings_.voice_synthesis().model,
                                              settings_.voice_synthesis().voice, device_, *clock_);
}

// Separate statements fix the creation order; if one step throws, the services already made are
// released.
AudioServices AudioFactory::create_services() const {
    auto recorder = create_audio_recorder();
    auto recognizer = create_speech_recognizer();
    auto synthesizer = create_voice_synthesizer();
    return AudioServices(std::move(recorder), std::move(recognizer), std::move(synthesizer));
}

}  // namespace quorvel::engine
