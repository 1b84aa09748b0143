/*
 * Runs a spoken turn as a blocking chain in which each step feeds the next: record, recognise,
 * translate, speak. translate_voice drives the chain and reads the clock between steps, while the
 * step methods can also be called separately. An exception from a step leaves translate_voice at
 * once, so later steps do not run and no report is logged. The object holds only shared
 * collaborators and a clock; timings live in locals.
 */
#include "engine/core/voice_translation_service.hpp"

#include <cstdio>

#include "common/logger.hpp"
#include "common/text.hpp"
#include "domain/languages/language_registry.hpp"

namespace quorvel::engine {

namespace {

// Lets the constructor check each pointer while initialising its member. Members initialise in
// declaration order, so if both the recorder and the translator are null, the error names
// audio_recorder.
template <typename T>
std::shared_ptr<T> required(std::shared_ptr<T> collaborator, const char* name) {
    if (!collaborator) throw TypeError(std::string("VoiceTranslationService requires ") + name + ".");
    return collaborator;
}

// Pads the label to 23 columns so that the figures line up: "Translation:" has 12 characters and
// gets 11 spaces, and 1.5 prints as "1.50 seconds". A label longer than 23 would push its figure
// out of line.
std::string report_line(const char* label, double seconds) {
    char buffer[128];
    std::snprintf(buffer, sizeof buffer, "%-23s%.2f seconds", label, seconds);
    return buffer;
}

}  // namespace

// The clock is kept by address and not owned, so a clock passed in must outlive the service.
VoiceTranslationService::VoiceTranslationService(std::shared_ptr<AudioRecorder> audio_recorder,
                                                 std::shared_ptr<SpeechRecognizer> speech_recognizer,
                                                 std::shared_ptr<Translator> translator,
                                                 std::shared_ptr<VoiceSynthesizer> voice_synthesizer,
                                                 const MonotonicClock& clock)
    : audio_recorder_(required(std::move(audio_recorder), "audio_recorder")),
      speech_recognizer_(required(std::move(speech_recognizer), "speech_recognizer")),
      translator_(required(std::move(translator), "translator")),
      voice_synthesizer_(required(std::move(voice_synthesizer), "voice_synthesizer")),
      clock_(&clock) {}

std::string VoiceTranslationService::record_voice(const std::string& recording_path,
                                                  double maximum_recording_duration_seconds) const {
    log_line("Automatic voice recording started.");
    // Fixed here rather than configured: these values suit a spoken call-centre phrase.
    RecordingSettings settings;
    // The upper limit is the only setting a caller controls; translate_voice passes its whole
    // seconds here, 20 by default.
    settings.max_duration_seconds = maximum_recording_duration_seconds;
    settings.speech_start_timeout_seconds = 7.0;
    settings.silence_duration_seconds = 0.9;
    settings.minimum_speech_duration_seconds = 0.25;
    settings.chunk_duration_seconds = 0.03;
    settings.pre_roll_duration_seconds = 0.3;
    settings.minimum_energy_threshold = 350.0;
    settings.noise_multiplier = 3.0;
    return audio_recorder_->record_until_silence(recording_path, settings).string();
}

std::string VoiceTranslationService::recognize_voice(const std::string& audio_path,
                                                     const std::string& source_language_code) const {
    log_line("Recognizing speech...");
    const std::string recognised = speech_recognizer_->transcribe(audio_path, source_language_code);
    std::string trimmed = text::strip(recognised);
    // Whitespace alone counts as no speech. The check precedes the log line, so a blank result is
    // never logged as recognised text; otherwise the log shows the text untrimmed while the caller
    // gets it trimmed.
    if (trimmed.empty()) throw ValueError("Speech recognizer returned empty text.");
    log_line("Recognized text: " + recognised);
    return trimmed;
}

std::string VoiceTranslationService::translate_text(const std::string& phrase, const std::string& source_language,
                                                    const std::string& target_language,
                                                    const TranslationContext& context) const {
    log_line("Translating...");
    std::string translated = text::strip(translator_->translate(phrase, source_language, target_language, context));
    // Stops a blank translation before it can reach the synthesiser in translate_voice.
    if (translated.empty()) throw ValueError("Translator returned empty text.");
    return translated;
}

std::pair<double, double> VoiceTranslationService::speak_translation(const std::string& translated_phrase,
                                                                     const std::string& target_language,
                                                                     const std::string& translated_audio_path) const {
    // The synthesiser takes the path before the language, the reverse of this method's order. Both
    // are strings, so a swap would still compile.
    const SpokenTranslation spoken = voice_synthesizer_->speak(translated_phrase, translated_audio_path, target_language);
    return {spoken.first_audio_delay_seconds, spoken.total_duration_seconds};
}

void VoiceTranslationService::show_performance_report(const VoicePipelineTimings& t) {
    log_line("");
    log_line("Voice pipeline performance:");
    log_line(report_line("Automatic recording:", t.recording));
    log_line(report_line("Recognition:", t.recognition));
    log_line(report_line("Translation:", t.translation));
    log_line(report_line("TTS first audio:", t.tts_first_audio));
    log_line(report_line("Time to first audio:", t.time_to_first_audio));
    log_line(report_line("Voice stream total:", t.voice_stream_total));
    log_line(report_line("Speech method total:", t.speech_method_total));
    log_line(report_line("Processing total:", t.processing_total));
    log_line(report_line("End-to-end total:", t.end_to_end_total));
    log_line("");
}

TranslationResult VoiceTranslationService::translate_voice(const std::string& source_language,
                                                           const std::string& target_language,
                                                           const TranslationContext& context,
                                                           const std::optional<std::string>& recording_path,
                                                           const std::optional<std::string>& translated_audio_path,
                                                           int recording_duration_seconds) {
    // The defaults replace only an absent path; an empty string is passed on as given.
    const std::string recording_target = recording_path.value_or(DEFAULT_RECORDING_PATH);
    const std::string speech_target = translated_audio_path.value_or(DEFAULT_TRANSLATED_AUDIO_PATH);
    const domain::LanguagePtr source = domain::LanguageRegistry::resolve(source_language);
    const domain::LanguagePtr target = domain::LanguageRegistry::resolve(target_language);
    // Compares resolved codes rather than the caller's text, so two spellings of one language are
    // caught. This happens before recording, so nobody speaks a phrase that is then refused.
    if (source->code() == target->code()) throw ValueError("Source and target languages must be different.");

    VoicePipelineTimings t;
    const double turn_start = clock_->now();
    const std::string recorded = record_voice(recording_target, recording_duration_seconds);
    t.recording = clock_->now() - turn_start;

    // Processing is timed from the end of recording, which keeps the speaker's own talking time
    // out of it.
    const double processing_start = clock_->now();
    const std::string recognised = recognize_voice(recorded, source->transcription_code());
    const double recognised_at = clock_->now();
    t.recognition = recognised_at - processing_start;

    const std::string translated = translate_text(recognised, source->english_name(), target->english_name(), context);
    const double translated_at = clock_->now();
    t.translation = translated_at - recognised_at;

    const auto [first_audio, stream_total] = speak_translation(translated, target->english_name(), speech_target);
    const double spoken_at = clock_->now();
    t.tts_first_audio = first_audio;
    t.voice_stream_total = stream_total;
    t.speech_method_total = spoken_at - translated_at;
    // Counted from the end of recording, using the synthesiser's own delay figure. With
    // recognition 1.2, translation 0.8, first audio 0.4 and a speech call of 3.0, this is 2.4 and
    // processing_total is 5.0; a recording of 4.0 brings end_to_end_total to about 9.0.
    t.time_to_first_audio = t.recognition + t.translation + first_audio;
    t.processing_total = spoken_at - processing_start;
    t.end_to_end_total = spoken_at - turn_start;

    show_performance_report(t);
    TranslationResult result;
    result.recognized_text = recognised;
    result.translated_text = translated;
    // The two figures start at different moments: the total includes recording, whereas the
    // first-audio delay begins after it.
    result.total_duration_seconds = t.end_to_end_total;
    result.first_audio_delay_seconds = t.time_to_first_audio;
    return result;
}

}  // namespace quorvel::engine
