/*
 * Builds the engine's configuration from environment variables and refuses values it cannot work
 * with. Each variable goes through one of three helpers that differ in how they treat the raw
 * text: names are stripped, paths are kept as written, numbers are parsed and limited to the range
 * of int. from_environment checks the API key first, fills the setting groups, constructs the
 * object and runs validate on it before handing it out. The constructor itself checks nothing, so
 * an object built directly has passed no rule until validate is called.
 */
#include "engine/settings/app_settings.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "common/env.hpp"
#include "common/text.hpp"

namespace quorvel::engine {

namespace {

// Three spaces come back as an empty string. validate then refuses that for a model or a voice,
// while an empty reasoning effort passes.
std::string text_setting(std::string_view name, std::string_view fallback) {
    // A variable that is present replaces the default even when it is blank.
    return text::strip(get_env_or(name, fallback));
}

std::string path_setting(std::string_view name, std::string_view fallback) {
    // Paths are taken exactly as written: a blank at either end may be part of a file name.
    return get_env_or(name, fallback);
}

int whole_number_setting(std::string_view name, int fallback) {
    // Any whole number is one (the zero-or-below rules come later); one beyond int reads as the
    // nearest int, which those rules then judge like the value written.
    const long long value = integer_setting<ConfigurationError>(name, fallback, std::string(name) + " must contain an integer.",
                                                                SettingRules{.saturate_whole_numbers = true});
    // The clamp has to come before the narrowing cast. With a 32-bit int, 3000000000 becomes
    // 2147483647 and stays positive, where a bare cast would turn it into -1294967296 and fail the
    // greater-than-zero rule.
    return static_cast<int>(std::clamp<long long>(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// True when the path names a file at all: its last component that is neither empty nor "." exists
// (so "", ".", "/", "./" have none, while "folder/" names "folder").
bool has_final_name(const std::string& path) {
    // One real component is enough, so the scan stops at the first: "./a.json" splits into "." and
    // "a.json" and passes on the second.
    for (const auto& part : text::split(path, "/")) {
        if (!part.empty() && part != ".") return true;
    }
    return false;
}

}  // namespace

AppSettings::AppSettings(std::string api_key, AISettings ai, AudioSettings audio,
                         SpeechRecognitionSettings speech_recognition, VoiceSynthesisSettings voice_synthesis,
                         RealtimeSettings realtime, HistorySettings history, UserProfileSettings user_profile)
    : api_key_(std::move(api_key)),
      ai_(std::move(ai)),
      audio_(std::move(audio)),
      speech_recognition_(std::move(speech_recognition)),
      voice_synthesis_(std::move(voice_synthesis)),
      realtime_(std::move(realtime)),
      history_(std::move(history)),
      user_profile_(std::move(user_profile)) {}

AppSettings AppSettings::from_environment() {
    const auto key = get_env("OPENAI_API_KEY");
    // The key is settled here, before any other variable is read, because validate has no rule for
    // it.
    if (!key || text::is_blank(*key)) throw ConfigurationError("OPENAI_API_KEY was not found in the environment.");

    // Fallbacks come from a default-constructed struct, so each default is written once, in the
    // header. The braces fill the fields by position: two strings swapped here would still
    // compile.
    AISettings ai{text_setting("OPENAI_TEXT_MODEL", AISettings{}.model),
                  text_setting("OPENAI_TEXT_REASONING_EFFORT", AISettings{}.reasoning_effort)};
    SpeechRecognitionSettings recognition{
        text_setting("OPENAI_TRANSCRIPTION_MODEL", SpeechRecognitionSettings{}.model),
        text_setting("OPENAI_REALTIME_TRANSCRIPTION_MODEL", SpeechRecognitionSettings{}.realtime_model)};
    VoiceSynthesisSettings synthesis{text_setting("OPENAI_TTS_MODEL", VoiceSynthesisSettings{}.model),
                                     text_setting("OPENAI_TTS_VOICE", VoiceSynthesisSettings{}.voice)};
    RealtimeSettings realtime{text_setting("OPENAI_REALTIME_MODEL", RealtimeSettings{}.model),
                              text_setting("OPENAI_REALTIME_VOICE", RealtimeSettings{}.voice)};

    const AudioSettings defaults;
    AudioSettings audio;
    audio.sample_rate = whole_number_setting("AUDIO_SAMPLE_RATE", defaults.sample_rate);
    audio.channels = whole_number_setting("AUDIO_CHANNELS", defaults.channels);
    audio.recording_duration_seconds =
        whole_number_setting("AUDIO_RECORDING_DURATION_SECONDS", defaults.recording_duration_seconds);
    audio.operator_recording_path = path_setting("OPERATOR_RECORDING_PATH", defaults.operator_recording_path);
    audio.customer_recording_path = path_setting("CUSTOMER_RECORDING_PATH", defaults.customer_recording_path);
    audio.operator_translation_audio_path =
        path_setting("OPERATOR_TRANSLATION_AUDIO_PATH", defaults.operator_translation_audio_path);
    audio.customer_translation_audio_path =
        path_setting("CUSTOMER_TRANSLATION_AUDIO_PATH", defaults.customer_translation_audio_path);
    HistorySettings history{path_setting("TRANSLATION_HISTORY_FILE", HistorySettings{}.file_path)};
    UserProfileSettings profile{path_setting("USER_PROFILE_FILE", UserProfileSettings{}.file_path)};

    // The check above only proved that the key is not blank, so blanks around it are removed here.
    AppSettings settings(text::strip(*key), std::move(ai), std::move(audio), std::move(recognition),
                         std::move(synthesis), std::move(realtime), std::move(history), std::move(profile));
    // Checking the finished object keeps one set of rules for both ways of building it. A throw
    // here means that the caller receives no settings at all.
    settings.validate();
    return settings;
}

// The rules run in a fixed order and the first failure throws: with both the sample rate and the
// channels at 0, only the sample rate is reported.
void AppSettings::validate() const {
    if (ai_.model.empty()) throw ConfigurationError("Text AI model cannot be empty.");
    if (audio_.sample_rate <= 0) throw ConfigurationError("Audio sample rate must be greater than zero.");
    if (audio_.channels <= 0) throw ConfigurationError("Audio channels value must be greater than zero.");
    if (audio_.recording_duration_seconds <= 0) throw ConfigurationError("Recording duration must be greater than zero.");
    if (speech_recognition_.model.empty()) throw ConfigurationError("Speech recognition model cannot be empty.");
    if (speech_recognition_.realtime_model.empty()) {
        throw ConfigurationError("Realtime transcription model cannot be empty.");
    }
    if (voice_synthesis_.model.empty()) throw ConfigurationError("Voice synthesis model cannot be empty.");
    if (voice_synthesis_.voice.empty()) throw ConfigurationError("Voice synthesis voice cannot be empty.");
    if (realtime_.model.empty()) throw ConfigurationError("Realtime model cannot be empty.");
    if (realtime_.voice.empty()) throw ConfigurationError("Realtime voice cannot be empty.");
    // A path of "./" is not an empty string, so empty() would let it through; has_final_name
    // refuses it under the same message.
    if (!has_final_name(history_.file_path)) throw ConfigurationError("History file path cannot be empty.");
    if (!has_final_name(user_profile_.file_path)) throw ConfigurationError("User profile file path cannot be empty.");
}

}  // namespace quorvel::engine
