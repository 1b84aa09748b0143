#pragma once

#include <string>
#include <string_view>

#include "common/errors.hpp"

namespace quorvel::engine {

// The engine's configuration cannot be used; the message names the variable or value at fault.
class ConfigurationError : public ValueError {
public:
    using ValueError::ValueError;
};

// The models used when no variable names another. Each is one the locked OpenAI SDK lists without an
// announced shutdown date; when the SDK announces one, the default moves here and nowhere else.
inline constexpr std::string_view DEFAULT_TEXT_MODEL = "gpt-5.4-mini";
// A reasoning model would otherwise spend a short answer's token budget on reasoning and return no
// text; "none" makes it answer at once. Sent only to models that reason (see AIClient).
inline constexpr std::string_view DEFAULT_TEXT_REASONING_EFFORT = "none";
inline constexpr std::string_view DEFAULT_TRANSCRIPTION_MODEL = "gpt-transcribe";
// Live transcription inside realtime sessions: the server's realtime turns, the phone bridge's
// source transcript and the desktop realtime session.
inline constexpr std::string_view DEFAULT_REALTIME_TRANSCRIPTION_MODEL = "gpt-live-transcribe";
// A realtime model: speech goes through a realtime session (the /audio/speech models are being
// shut down); naming one of those models keeps the speech endpoint.
inline constexpr std::string_view DEFAULT_SPEECH_MODEL = "gpt-realtime-2.1-mini";
inline constexpr std::string_view DEFAULT_REALTIME_MODEL = "gpt-realtime-2";
inline constexpr std::string_view DEFAULT_VOICE = "coral";

struct AISettings {
    std::string model = std::string(DEFAULT_TEXT_MODEL);
    // Empty: no reasoning setting is sent.
    std::string reasoning_effort = std::string(DEFAULT_TEXT_REASONING_EFFORT);
};

struct AudioSettings {
    int sample_rate = 16000;
    int channels = 1;
    int recording_duration_seconds = 20;
    std::string operator_recording_path = "temp/operator_voice.wav";
    std::string customer_recording_path = "temp/customer_voice.wav";
    std::string operator_translation_audio_path = "temp/translated_for_operator.pcm";
    std::string customer_translation_audio_path = "temp/translated_for_customer.pcm";
};

struct SpeechRecognitionSettings {
    std::string model = std::string(DEFAULT_TRANSCRIPTION_MODEL);
    std::string realtime_model = std::string(DEFAULT_REALTIME_TRANSCRIPTION_MODEL);
};

struct VoiceSynthesisSettings {
    std::string model = std::string(DEFAULT_SPEECH_MODEL);
    std::string voice = std::string(DEFAULT_VOICE);
};

struct RealtimeSettings {
    std::string model = std::string(DEFAULT_REALTIME_MODEL);
    std::string voice = std::string(DEFAULT_VOICE);
};

struct HistorySettings {
    std::string file_path = "translation_history.json";
};

struct UserProfileSettings {
    std::string file_path = "user_profile.json";
};

// The engine's one configuration object, read once from the environment and shared read-only by
// everything built from it. It holds the API key, so it deliberately has no printed form.
class AppSettings {
public:
    AppSettings(std::string api_key, AISettings ai = {}, AudioSettings audio = {},
                SpeechRecognitionSettings speech_recognition = {}, VoiceSynthesisSettings voice_synthesis = {},
                RealtimeSettings realtime = {}, HistorySettings history = {}, UserProfileSettings user_profile = {});

    // Reads the process environment (a .env file must already be loaded) and validates the result;
    // ConfigurationError with the first failing rule's message otherwise.
    static AppSettings from_environment();

    // ConfigurationError with the message of the first rule that fails.
    void validate() const;

    const std::string& api_key() const { return api_key_; }
    const AISettings& ai() const { return ai_; }
    const AudioSettings& audio() const { return audio_; }
    const SpeechRecognitionSettings& speech_recognition() const { return speech_recognition_; }
    const VoiceSynthesisSettings& voice_synthesis() const { return voice_synthesis_; }
    const RealtimeSettings& realtime() const { return realtime_; }
    const HistorySettings& history() const { return history_; }
    const UserProfileSettings& user_profile() const { return user_profile_; }

private:
    std::string api_key_;
    AISettings ai_;
    AudioSettings audio_;
    SpeechRecognitionSettings speech_recognition_;
    VoiceSynthesisSettings voice_synthesis_;
    RealtimeSettings realtime_;
    HistorySettings history_;
    UserProfileSettings user_profile_;
};

}  // namespace quorvel::engine
