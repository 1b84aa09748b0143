#include "engine/audio/audio_recorder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/audio/wav_file.hpp"
#include "tests/engine/classic_pipeline.hpp"
#include "tests/support/error_message.hpp"
#include "tests/support/fake_audio_device.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace quorvel::engine {
namespace {

using Block = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

using testing::SteppingClock;

Block block(int amplitude, std::size_t frames = 480, int channels = 1) { return testing::pcm_block(amplitude, frames, channels); }

std::vector<int> repeat(int amplitude, int count) { return std::vector<int>(static_cast<std::size_t>(count), amplitude); }

std::vector<int> concat(std::initializer_list<std::vector<int>> parts) {
    std::vector<int> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(AudioRecorderTest, EnergyIsTheRootMeanSquareOfAllSamples) {
    EXPECT_DOUBLE_EQ(AudioRecorder::calculate_rms_energy(std::span<const std::int16_t>()), 0.0);
    const std::vector<std::int16_t> samples{3, -4, 3, -4};
    EXPECT_DOUBLE_EQ(AudioRecorder::calculate_rms_energy(samples), std::sqrt(12.5));
    const Block loud = block(1234);
    EXPECT_DOUBLE_EQ(AudioRecorder::calculate_rms_energy(std::span<const std::uint8_t>(loud)), 1234.0);
    const Block extreme = block(-32768, 4);
    EXPECT_DOUBLE_EQ(AudioRecorder::calculate_rms_energy(std::span<const std::uint8_t>(extreme)), 32768.0);
}

struct RecordingCase {
    const char* name;
    std::vector<int> script;  // amplitudes of the blocks the microphone delivers
    // The outcome: an error message, or the amplitudes of the blocks in the file.
    std::optional<std::string> error;
    std::vector<int> recorded;
    std::vector<std::string> lines;  // must appear in the log, in this order
    RecordingSettings settings = {};
};

TEST(AudioRecorderTest, DetectsSpeechFollowsNoiseAndStopsAtSilenceOrTheLimits) {
    const std::vector<int> pre = {11, 12, 13, 14, 15};  // quiet, each its own amplitude
    const RecordingCase cases[] = {
        {"seven loud blocks and a quiet one start nothing",
         concat({pre, repeat(1000, 7), {20}, repeat(1000, 7), {20}}),
         "Речь не была обнаружена. Попробуй говорить ближе к микрофону.", {}, {}},
        {"eight loud blocks start speech with two blocks of pre-roll; thirty quiet ones stop it",
         concat({pre, repeat(1000, 8), repeat(20, 30), repeat(1000, 5)}), std::nullopt,
         concat({{14, 15}, repeat(1000, 8), repeat(20, 30)}),
         {"Listening. Start speaking...", "Speech detected.", "Silence detected. Recording stopped.",
          "Recording completed: 1.20 seconds."}},
        {"a loud block inside the pause starts the count again",
         concat({repeat(1000, 8), repeat(20, 29), {1000}, repeat(20, 30)}), std::nullopt,
         concat({repeat(1000, 8), repeat(20, 29), {1000}, repeat(20, 30)}), {}},
        {"noise of RMS 200 lifts the threshold to just below 600: speech of 610 starts",
         concat({repeat(200, 150), repeat(610, 8), repeat(20, 30)}), std::nullopt,
         concat({repeat(200, 2), repeat(610, 8), repeat(20, 30)}), {}},
        {"noise of RMS 200 lifts the threshold to just below 600: speech of 590 does not start",
         concat({repeat(200, 150), repeat(590, 8), repeat(20, 30)}),
         "Речь не была обнаружена. Попробуй говорить ближе к микрофону.", {}, {}},
        {"noise below a third of the minimum leaves the threshold at 350",
         concat({repeat(100, 150), repeat(360, 8), repeat(20, 30)}), std::nullopt,
         concat({repeat(100, 2), repeat(360, 8), repeat(20, 30)}), {}},
        {"endless speech ends at the longest duration",
         repeat(1000, 700), std::nullopt, repeat(1000, 666),
         {"Speech detected.", "Maximum recording duration reached.", "Recording completed: 19.98 seconds."}},
        {"a device that delivers nothing still times out", {},
         "Речь не была обнаружена. Попробуй говорить ближе к микрофону.", {}, {"Listening. Start speaking..."}},
        {"silence until the longest duration when it equals the speech wait", repeat(20, 300),
         "Речь не была обнаружена до окончания времени ожидания.", {}, {}, RecordingSettings{.max_duration_seconds = 7.0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        auto device = std::make_shared<testing::FakeAudioDevice>();
        for (int amplitude : c.script) device->scripted_input.push_back(block(amplitude));
        SteppingClock clock(0.03);
        const AudioRecorder recorder(16000, 1, device, clock, 1ms);
        const auto path = dir.path() / "nested" / "phrase.wav";
        testing::LogCapture log;
        std::optional<std::string> error;
        try {
            EXPECT_EQ(recorder.record_until_silence(path, c.settings), path);
        } catch (const RecordingTimeoutError& e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(device->last_format.frames_per_block, 480u);
        EXPECT_TRUE(device->input->stopped && device->input->closed);
        if (c.error) {
            EXPECT_FALSE(std::filesystem::exists(path));
        } else {
            const WavAudio wav = read_wav(path);
            EXPECT_EQ(wav.sample_rate, 16000);
            EXPECT_EQ(wav.channels, 1);
            std::string expected;
            for (int amplitude : c.recorded) {
                const Block b = block(amplitude);
                expected.append(b.begin(), b.end());
            }
            EXPECT_EQ(wav.frames(), c.recorded.size() * 480);
            EXPECT_TRUE(wav.pcm == expected) << "the file holds other blocks than expected";
        }
        const auto lines = log.lines();
        auto at = lines.begin();
        for (const auto& wanted : c.lines) {
            at = std::find(at, lines.end(), wanted);
            EXPECT_NE(at, lines.end()) << "missing or out of order: " << wanted;
        }
    }
}

TEST(AudioRecorderTest, RecordsSeveralChannelsAtTheirRate) {
    testing::TempDir dir;
    auto device = std::make_shared<testing::FakeAudioDevice>();
    for (int i = 0; i < 8; ++i) device->scripted_input.push_back(block(1000, 240, 2));
    for (int i = 0; i < 30; ++i) device->scripted_input.push_back(block(20, 240, 2));
    SteppingClock clock(0.03);
    const AudioRecorder recorder(8000, 2, device, clock, 1ms);
    const auto path = recorder.record_until_silence(dir.path() / "stereo.wav");
    EXPECT_EQ(device->last_format.sample_rate, 8000);
    EXPECT_EQ(device->last_format.channels, 2);
    EXPECT_EQ(device->last_format.frames_per_block, 240u);
    const WavAudio wav = read_wav(path);
    EXPECT_EQ(wav.sample_rate, 8000);
    EXPECT_EQ(wav.channels, 2);
    EXPECT_EQ(wav.frames(), 38u * 240u);
}

TEST(AudioRecorderTest, RefusesUnusableSettingsBeforeOpeningTheMicrophone) {
    struct Case {
        RecordingSettings settings;
        const char* message;
    };
    const Case cases[] = {
        {{.max_duration_seconds = 0}, "Максимальная продолжительность записи должна быть больше нуля."},
        {{.speech_start_timeout_seconds = -1}, "Время ожидания речи должно быть больше нуля."},
        {{.silence_duration_seconds = 0}, "Продолжительность тишины должна быть больше нуля."},
        {{.chunk_duration_seconds = 0}, "Продолжительность аудиоблока должна быть больше нуля."},
        {{.max_duration_seconds = 5}, "Время ожидания речи не может быть больше максимальной продолжительности записи."},
        // Both broken: the first rule speaks.
        {{.max_duration_seconds = -1, .silence_duration_seconds = 0},
         "Максимальная продолжительность записи должна быть больше нуля."},
        {{.chunk_duration_seconds = 0.00001}, "Размер аудиоблока должен быть больше нуля."},
    };
    testing::TempDir dir;
    auto device = std::make_shared<testing::FakeAudioDevice>();
    const AudioRecorder recorder(16000, 1, device);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(testing::error_message<ValueError>([&] { recorder.record_until_silence(dir.path() / "x.wav", c.settings); }),
                  c.message);
    }
    EXPECT_EQ(device->inputs_opened, 0);

    EXPECT_EQ(testing::error_message<ValueError>([&] { AudioRecorder(0, 1, device); }),
              "Частота дискретизации должна быть больше нуля.");
    EXPECT_EQ(testing::error_message<ValueError>([&] { AudioRecorder(16000, -2, device); }),
              "Количество аудиоканалов должно быть больше нуля.");
}

TEST(AudioRecorderTest, AMissingSoundCardReachesTheCaller) {
    testing::TempDir dir;
    auto device = std::make_shared<testing::FakeAudioDevice>();
    device->input_failure = "No default audio input device.";
    const AudioRecorder recorder(16000, 1, device);
    EXPECT_EQ(testing::error_message<infrastructure::AudioDeviceError>(
                  [&] { recorder.record_until_silence(dir.path() / "x.wav"); }),
              "No default audio input device.");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "x.wav"));
}

}  // namespace
}  // namespace quorvel::engine
