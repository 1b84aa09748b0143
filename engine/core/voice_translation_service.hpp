#pragma once

#include <memory>
#include <string>
#include <utility>

#include "common/clock.hpp"
#include "engine/ai/translator.hpp"
#include "engine/audio/audio_recorder.hpp"
#include "engine/audio/speech_recognizer.hpp"
#include "engine/audio/voice_synthesizer.hpp"
#include "engine/core/base_translation_service.hpp"

namespace quorvel::engine {

// The timing of one Classic turn, in seconds.
struct VoicePipelineTimings {
    double recording = 0.0;
    double recognition = 0.0;
    double translation = 0.0;
    double tts_first_audio = 0.0;
    double time_to_first_audio = 0.0;
    double voice_stream_total = 0.0;
    double speech_method_total = 0.0;
    double processing_total = 0.0;
    double end_to_end_total = 0.0;
};

// The Classic service: record until silence, recognise, translate, and speak the translation while
// it is synthesised. The steps are offered one by one as well. It keeps no per-turn state, so turns
// of several speakers may run through one instance at once.
class VoiceTranslationService : public BaseTranslationService {
public:
    static constexpr const char* DEFAULT_RECORDING_PATH = "temp/operator_voice.wav";
    static constexpr const char* DEFAULT_TRANSLATED_AUDIO_PATH = "temp/translated_voice.pcm";

    // A missing collaborator is a TypeError naming it.
    VoiceTranslationService(std::shared_ptr<AudioRecorder> audio_recorder,
                            std::shared_ptr<SpeechRecognizer> speech_recognizer, std::shared_ptr<Translator> translator,
                            std::shared_ptr<VoiceSynthesizer> voice_synthesizer,
                            const MonotonicClock& clock = SteadyMonotonicClock::instance());

    TranslationResult translate_voice(const std::string& source_language, const std::string& target_language,
                                      const TranslationContext& context = {},
                                      const std::optional<std::string>& recording_path = std::nullopt,
                                      const std::optional<std::string>& translated_audio_path = std::nullopt,
                                      int recording_duration_seconds = DEFAULT_RECORDING_DURATION_SECONDS) override;

    // The path of the WAV file written.
    std::string record_voice(const std::string& recording_path, double maximum_recording_duration_seconds) const;
    // The recognised text, trimmed; ValueError "Speech recognizer returned empty text." when blank.
    std::string recognize_voice(const std::string& audio_path, const std::string& source_language_code) const;
    // Languages as English names; the trimmed translation.
    std::string translate_text(const std::string& phrase, const std::string& source_language,
                               const std::string& target_language, const TranslationContext& context) const;
    // The synthesiser's first-audio delay and its voice-stream total, in seconds.
    std::pair<double, double> speak_translation(const std::string& translated_phrase, const std::string& target_language,
                                                const std::string& translated_audio_path) const;

    static void show_performance_report(const VoicePipelineTimings& timings);

    const std::shared_ptr<AudioRecorder>& audio_recorder() const { return audio_recorder_; }
    const std::shared_ptr<SpeechRecognizer>& speech_recognizer() const { return speech_recognizer_; }
    const std::shared_ptr<Translator>& translator() const { return translator_; }
    const std::shared_ptr<VoiceSynthesizer>& voice_synthesizer() const { return voice_synthesizer_; }

private:
    std::shared_ptr<AudioRecorder> audio_recorder_;
    std::shared_ptr<SpeechRecognizer> speech_recognizer_;
    std::shared_ptr<Translator> translator_;
    std::shared_ptr<VoiceSynthesizer> voice_synthesizer_;
    const MonotonicClock* clock_;
};

}  // namespace quorvel::engine
