#pragma once

// What the engine's classic-pipeline tests share: a microphone that speaks one phrase, a clock that
// moves one block per reading, and the real recorder, recogniser, translator and synthesiser wired
// to the fake OpenAI service and the in-memory sound card, in a working directory of their own.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "engine/ai/ai_client.hpp"
#include "engine/ai/translator.hpp"
#include "engine/audio/audio_recorder.hpp"
#include "engine/audio/speech_recognizer.hpp"
#include "engine/audio/voice_synthesizer.hpp"
#include "tests/support/fake_audio_device.hpp"
#include "tests/support/fake_openai_server.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/scoped_working_directory.hpp"
#include "tests/support/temp_dir.hpp"

namespace quorvel::testing {

// Each reading of the time is one step later than the one before: the recorder reads the clock once
// per block it waits for, as it would against a device delivering a block every step.
class SteppingClock final : public MonotonicClock {
public:
    explicit SteppingClock(double step = 0.03) : step_(step) {}
    double now() const override { return step_ * static_cast<double>(calls_++); }

private:
    double step_;
    mutable std::atomic<long> calls_{0};
};

// A 30 ms block at 16 kHz whose samples alternate between +amplitude and -amplitude (its RMS).
inline std::vector<std::uint8_t> pcm_block(int amplitude, std::size_t frames = 480, int channels = 1) {
    std::vector<std::uint8_t> b;
    for (std::size_t i = 0; i < frames * static_cast<std::size_t>(channels); ++i) {
        const auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>(i % 2 == 0 ? amplitude : -amplitude));
        b.push_back(static_cast<std::uint8_t>(v & 0xff));
        b.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    return b;
}

// One spoken phrase: eight loud blocks and the pause that ends it.
inline std::vector<std::vector<std::uint8_t>> spoken_phrase() {
    std::vector<std::vector<std::uint8_t>> blocks(8, pcm_block(3000));
    for (int i = 0; i < 30; ++i) blocks.push_back(pcm_block(10));
    return blocks;
}

// Stands in for the service when a test needs an answer the real recogniser would refuse.
class ScriptedRecognizer final : public engine::SpeechRecognizer {
public:
    ScriptedRecognizer(std::string api_key, std::string answer) : engine::SpeechRecognizer(std::move(api_key)), answer_(std::move(answer)) {}
    std::string transcribe(const std::filesystem::path&, const domain::LanguageValue&, const std::optional<std::string>&,
                           const std::optional<std::vector<std::string>>&) const override {
        return answer_;
    }

private:
    std::string answer_;
};

class ClassicPipeline {
public:
    ClassicPipeline() : cwd_(dir_.path()) {
        env_.set("OPENAI_BASE_URL", fake.base_url());
        device->scripted_input = spoken_phrase();
    }

    std::shared_ptr<engine::AudioRecorder> recorder() {
        return std::make_shared<engine::AudioRecorder>(16000, 1, device, recorder_clock, std::chrono::milliseconds(1));
    }
    std::shared_ptr<engine::SpeechRecognizer> recognizer() { return std::make_shared<engine::SpeechRecognizer>(fake.api_key(), "stt-test"); }
    std::shared_ptr<engine::Translator> translator() {
        return std::make_shared<engine::Translator>(std::make_shared<engine::AIClient>(fake.api_key(), "text-test"));
    }
    std::shared_ptr<engine::VoiceSynthesizer> synthesizer() {
        return std::make_shared<engine::VoiceSynthesizer>(fake.api_key(), "tts-test", "coral", device, clock);
    }

    std::vector<FakeHttpRequest> requests_to(const std::string& path) const {
        std::vector<FakeHttpRequest> out;
        for (auto& r : fake.requests()) {
            if (r.path == path) out.push_back(r);
        }
        return out;
    }

    const std::filesystem::path& directory() const { return dir_.path(); }

    FakeOpenAIServer fake;
    std::shared_ptr<FakeAudioDevice> device = std::make_shared<FakeAudioDevice>();
    SteppingClock recorder_clock;
    ManualMonotonicClock clock{50.0};

private:
    ScopedEnv env_;
    TempDir dir_;
    ScopedWorkingDirectory cwd_;
};

}  // namespace quorvel::testing
