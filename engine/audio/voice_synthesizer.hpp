#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/errors.hpp"
#include "engine/settings/app_settings.hpp"
#include "infrastructure/media/audio_device.hpp"
#include "infrastructure/openai/openai_http_client.hpp"

namespace quorvel::engine {

// The speech operation gave nothing to play, or its file could not be made.
class SpeechSynthesisError : public Error {
public:
    using Error::Error;
};

struct SpokenTranslation {
    std::filesystem::path path;
    double first_audio_delay_seconds = 0.0;  // until the first piece of audio arrived
    double total_duration_seconds = 0.0;     // generation and playback together
};

// Speaks a text through the OpenAI speech operation: each piece of raw PCM is played on the default
// output device the moment it arrives and written unchanged to a .pcm file, so playback begins with
// the first piece, not after the whole phrase. Blocks until the last sample has been played.
class VoiceSynthesizer {
public:
    static constexpr int SAMPLE_RATE = 24000;
    static constexpr int CHANNELS = 1;
    static constexpr int SAMPLE_WIDTH_BYTES = 2;
    static constexpr std::size_t STREAM_CHUNK_SIZE = 4096;
    static constexpr std::string_view DEFAULT_MODEL = DEFAULT_SPEECH_MODEL;
    static constexpr std::string_view DEFAULT_VOICE = "coral";

    // An empty key is a ValueError; model and voice are taken as given (the settings checked them).
    // The device defaults to the machine's sound card.
    explicit VoiceSynthesizer(std::string api_key, std::string model = std::string(DEFAULT_MODEL),
                              std::string voice = std::string(DEFAULT_VOICE),
                              std::shared_ptr<infrastructure::AudioDevice> device = nullptr,
                              const MonotonicClock& clock = SteadyMonotonicClock::instance(),
                              infrastructure::openai::OpenAIHttpLimits limits = {});

    // Says `text` (sent untrimmed) in the language of that English name, writing the audio to
    // `output_path` (replaced). A blank text is a ValueError; an answer without audio a
    // SpeechSynthesisError once playback is closed. A failure part-way leaves the partial file.
    SpokenTranslation speak(const std::string& text, const std::filesystem::path& output_path,
                            std::string_view language_name) const;

    // The speaking instructions for a language.
    static std::string instructions_for(std::string_view language_name);

    const std::string& model() const { return model_; }
    const std::string& voice() const { return voice_; }
    const std::shared_ptr<infrastructure::AudioDevice>& device() const { return device_; }

private:
    std::string model_;
    std::string voice_;
    std::shared_ptr<infrastructure::AudioDevice> device_;
    const MonotonicClock* clock_;
    infrastructure::openai::OpenAIHttpClient client_;
};

}  // namespace quorvel::engine
