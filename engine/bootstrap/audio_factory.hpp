#pragma once

#include <memory>

#include "engine/audio/audio_recorder.hpp"
#include "engine/audio/speech_recognizer.hpp"
#include "engine/audio/voice_synthesizer.hpp"
#include "engine/settings/app_settings.hpp"
#include "infrastructure/media/audio_device.hpp"

namespace quorvel::engine {

// The three audio objects of one classic pipeline.
class AudioServices {
public:
    // A missing member is a TypeError.
    AudioServices(std::shared_ptr<AudioRecorder> recorder, std::shared_ptr<SpeechRecognizer> speech_recognizer,
                  std::shared_ptr<VoiceSynthesizer> voice_synthesizer);

    const std::shared_ptr<AudioRecorder>& recorder() const { return recorder_; }
    const std::shared_ptr<SpeechRecognizer>& speech_recognizer() const { return speech_recognizer_; }
    const std::shared_ptr<VoiceSynthesizer>& voice_synthesizer() const { return voice_synthesizer_; }

private:
    std::shared_ptr<AudioRecorder> recorder_;
    std::shared_ptr<SpeechRecognizer> speech_recognizer_;
    std::shared_ptr<VoiceSynthesizer> voice_synthesizer_;
};

// Builds the recorder, recogniser and synthesiser from the settings; a new object on every call.
// The sound card is the given device, the machine's own (PortAudio) by default.
class AudioFactory {
public:
    explicit AudioFactory(AppSettings settings, std::shared_ptr<infrastructure::AudioDevice> device = nullptr,
                          const MonotonicClock& clock = SteadyMonotonicClock::instance());

    std::shared_ptr<AudioRecorder> create_audio_recorder() const;
    std::shared_ptr<SpeechRecognizer> create_speech_recognizer() const;
    std::shared_ptr<VoiceSynthesizer> create_voice_synthesizer() const;
    // A new recorder, recogniser and synthesiser, built in that order.
    AudioServices create_services() const;

    const AppSettings& settings() const { return settings_; }
    const std::shared_ptr<infrastructure::AudioDevice>& device() const { return device_; }

private:
    AppSettings settings_;
    std::shared_ptr<infrastructure::AudioDevice> device_;
    const MonotonicClock* clock_;
};

}  // namespace quorvel::engine
