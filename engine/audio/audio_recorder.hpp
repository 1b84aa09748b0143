#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

#include "common/clock.hpp"
#include "common/errors.hpp"
#include "infrastructure/media/audio_device.hpp"

namespace quorvel::engine {

// Nobody started speaking before the wait for speech (or the whole recording time) ran out.
class RecordingTimeoutError : public Error {
public:
    using Error::Error;
};

// The recording ended without usable audio, or its file could not be made.
class AudioRecordingError : public Error {
public:
    using Error::Error;
};

// How one phrase is listened for. Durations in seconds; energies in RMS of 16-bit sample values.
struct RecordingSettings {
    double max_duration_seconds = 20.0;
    double speech_start_timeout_seconds = 7.0;
    double silence_duration_seconds = 0.9;
    double minimum_speech_duration_seconds = 0.25;
    double chunk_duration_seconds = 0.03;
    double pre_roll_duration_seconds = 0.3;
    double minimum_energy_threshold = 350.0;
    double noise_multiplier = 3.0;
};

// Records one spoken phrase from the default microphone into a WAV file: waits for speech, finds its
// start with an energy test whose threshold follows the background noise, keeps a short pre-roll
// from before the start and stops after a pause. Blocks the caller; every call opens and closes its
// own input stream, so one recorder may be used again and again.
class AudioRecorder {
public:
    // A sample rate or channel count of zero or less is a ValueError. The device defaults to the
    // machine's sound card. `read_wait` bounds each wait for a block, so the time limits still hold
    // when a device stops delivering.
    explicit AudioRecorder(int sample_rate = 16000, int channels = 1,
                           std::shared_ptr<infrastructure::AudioDevice> device = nullptr,
                           const MonotonicClock& clock = SteadyMonotonicClock::instance(),
                           std::chrono::milliseconds read_wait = std::chrono::milliseconds(100));

    int sample_rate() const { return sample_rate_; }
    int channels() const { return channels_; }
    const std::shared_ptr<infrastructure::AudioDevice>& device() const { return device_; }

    // The path of the written WAV file. RecordingTimeoutError when no speech started in time,
    // ValueError for unusable settings, the device's AudioDeviceError unchanged; on any failure no
    // WAV file is written.
    std::filesystem::path record_until_silence(const std::filesystem::path& output_path,
                                               const RecordingSettings& settings = {}) const;

    // ValueError with the first rule the settings break.
    static void validate_recording_settings(const RecordingSettings& settings);

    // Root mean square of the samples (all channels together); 0 for no samples.
    static double calculate_rms_energy(std::span<const std::int16_t> samples);
    // The same over little-endian 16-bit bytes (a trailing odd byte is ignored).
    static double calculate_rms_energy(std::span<const std::uint8_t> pcm16);

private:
    int sample_rate_;
    int channels_;
    std::shared_ptr<infrastructure::AudioDevice> device_;
    const MonotonicClock* clock_;
    std::chrono::milliseconds read_wait_;
};

}  // namespace quorvel::engine
