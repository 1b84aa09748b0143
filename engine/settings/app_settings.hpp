#pragma once

#include <string>

#include "common/errors.hpp"

namespace quorvel::engine {

// The engine's configuration cannot be used; the message names the variable or value at fault.
class ConfigurationError : public ValueError {
public:
    using ValueError::ValueError;
};

struct AISettings {
    std::string model = "gpt-4.1-mini";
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
    std::string model = "gpt-4o-mini-transcribe";
};

struct VoiceSynthesisSettings {
    std::string model = "gpt-4o-mini-tts";
    std::string voice = "coral";
};

struct RealtimeSettings {
    std::string model = "gpt-realtime-2";
    std::string voice = "coral";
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
