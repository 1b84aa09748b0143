/*
 * Records one phrase by passing microphone blocks from the device callback through a queue to a
 * loop on the caller's thread, which judges each block by its RMS energy. Until speech is found,
 * blocks go into a short rolling pre-roll and quiet ones adjust the threshold; afterwards they are
 * collected until enough quiet blocks follow one another or the total time runs out. The stream is
 * closed before the samples are joined and written as a WAV file. The channel is the only state
 * shared between the two threads.
 */
#include "engine/audio/audio_recorder.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <deque>
#include <string>
#include <system_error>
#include <vector>

#include "common/bounded_queue.hpp"
#include "common/interruption.hpp"
#include "common/logger.hpp"
#include "engine/audio/wav_file.hpp"
#include "infrastructure/media/portaudio_device.hpp"

namespace quorvel::engine {

namespace {

using Block = std::vector<std::uint8_t>;

// The quotient of two durations, truncated towards zero, at least 1.
long count_of(double duration, double unit) {
    // The negated test sends NaN to 1 along with small and negative quotients. The cap keeps the
    // cast to long in range. Example: 0.25 s in blocks of 0.03 s is 8.33, so 8.
    const double q = duration / unit;
    if (!(q >= 1.0)) return 1;
    return q >= 1e9 ? 1'000'000'000L : static_cast<long>(q);
}

std::string two_decimals(double v) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.2f", v);
    return buffer;
}

// Hands blocks from the device's callback thread to the recording loop. The queue never makes the
// device wait; a block that finds it full is dropped and reported as an input overflow.
struct BlockChannel {
    explicit BlockChannel(std::size_t capacity) : queue(capacity) {}
    BoundedQueue<Block> queue;
    std::atomic<bool> overflowed{false};
};

// Stops and closes the input stream however the recording ends.
class InputStreamGuard {
public:
    explicit InputStreamGuard(std::unique_ptr<infrastructure::AudioInputStream> stream) : stream_(std::move(stream)) {}
    InputStreamGuard(const InputStreamGuard&) = delete;
    InputStreamGuard& operator=(const InputStreamGuard&) = delete;
    ~InputStreamGuard() {
        try {
            close();
        } catch (...) {
            // Already failing: the first error is the one the caller sees.
        }
    }
    infrastructure::AudioInputStream& operator*() { return *stream_; }
    void close() {
        if (!stream_) return;
        // The pointer is moved out before stop() runs, so a second close() does nothing and the
        // destructor does not retry after an error. The local owner still destroys the stream if
        // stop() throws.
        auto stream = std::move(stream_);
        stream->stop();
        stream->close();
    }

private:
    std::unique_ptr<infrastructure::AudioInputStream> stream_;
};

}  // namespace

// Only the clock's address is kept, so the clock must outlive the recorder. A null device is
// replaced by a PortAudio one.
AudioRecorder::AudioRecorder(int sample_rate, int channels, std::shared_ptr<infrastructure::AudioDevice> device,
                             const MonotonicClock& clock, std::chrono::milliseconds read_wait)
    : sample_rate_(sample_rate),
      channels_(channels),
      device_(device ? std::move(device) : std::make_shared<infrastructure::PortAudioDevice>()),
      clock_(&clock),
      read_wait_(read_wait) {
    if (sample_rate_ <= 0) throw ValueError("Частота дискретизации должна быть больше нуля.");
    if (channels_ <= 0) throw ValueError("Количество аудиоканалов должно быть больше нуля.");
    if (read_wait_.count() <= 0) throw ValueError("Audio read wait must be greater than zero.");
}

void AudioRecorder::validate_recording_settings(const RecordingSettings& s) {
    // Written as "not greater than zero" so that NaN is refused too.
    if (!(s.max_duration_seconds > 0)) throw ValueError("Максимальная продолжительность записи должна быть больше нуля.");
    if (!(s.speech_start_timeout_seconds > 0)) throw ValueError("Время ожидания речи должно быть больше нуля.");
    if (!(s.silence_duration_seconds > 0)) throw ValueError("Продолжительность тишины должна быть больше нуля.");
    if (!(s.chunk_duration_seconds > 0)) throw ValueError("Продолжительность аудиоблока должна быть больше нуля.");
    // Equal limits are allowed. Neither value can be NaN here, because the checks above have
    // refused it.
    if (s.speech_start_timeout_seconds > s.max_duration_seconds) {
        throw ValueError("Время ожидания речи не может быть больше максимальной продолжительности записи.");
    }
}

double AudioRecorder::calculate_rms_energy(std::span<const std::int16_t> samples) {
    if (samples.empty()) return 0.0;
    double sum = 0.0;
    // Squares are summed as doubles because two squares of -32768 would already overflow a 32-bit
    // int. Example: samples 300 and -400 give sqrt(250000 / 2), about 353.6.
    for (const std::int16_t s : samples) sum += static_cast<double>(s) * static_cast<double>(s);
    return std::sqrt(sum / static_cast<double>(samples.size()));
}

double AudioRecorder::calculate_rms_energy(std::span<const std::uint8_t> pcm16) {
    const std::size_t n = pcm16.size() / 2;
    if (n == 0) return 0.0;
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        // The low byte comes first. Going through uint16_t restores the sign: bytes 0x9C 0xFF form
        // 0xFF9C, which is -100.
        const auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(pcm16[2 * i] | (pcm16[2 * i + 1] << 8)));
        sum += static_cast<double>(v) * static_cast<double>(v);
    }
    return std::sqrt(sum / static_cast<double>(n));
}

std::filesystem::path AudioRecorder::record_until_silence(const std::filesystem::path& output_path,
                                                          const RecordingSettings& settings) const {
    validate_recording_settings(settings);
    // Done before the microphone opens, so a directory that cannot be created is reported before
    // anyone speaks.
    if (output_path.has_parent_path()) std::filesystem::create_directories(output_path.parent_path());

    const double block_frames_exact = static_cast<double>(sample_rate_) * settings.chunk_duration_seconds;
    // The range is settled before the cast. At 16000 Hz a 0.03 s block has 480 frames, while
    // 0.00005 s would be 0.8 of a frame and is refused below.
    const long block_frames = block_frames_exact >= 1.0 ? static_cast<long>(std::min(block_frames_exact, 1e9)) : 0;
    if (block_frames <= 0) throw ValueError("Размер аудиоблока должен быть больше нуля.");
    // With the defaults, 30 quiet blocks in a row end the phrase, 8 loud ones in a row start it
    // and 10 are kept as pre-roll. A pre-roll or minimum speech duration of zero still counts as
    // one block.
    const long silence_limit = count_of(settings.silence_duration_seconds, settings.chunk_duration_seconds);
    const long speech_start_blocks = count_of(settings.minimum_speech_duration_seconds, settings.chunk_duration_seconds);
    const long pre_roll_blocks = count_of(settings.pre_roll_duration_seconds, settings.chunk_duration_seconds);

    bool speech_started = false;
    std::deque<Block> pre_roll;
    std::vector<Block> recorded;
    long loud_run = 0;
    long silent_run = 0;
    double noise_estimate = 100.0;
    double threshold = settings.minimum_energy_threshold;

    // Room for a whole recording's worth of blocks: the loop never falls that far behind the device
    // unless it is stalled, and then the oldest audio is not worth more than the newest.
    const long capacity = std::min<long>(count_of(settings.max_duration_seconds, settings.chunk_duration_seconds) + 64, 1L << 20);
    // The defaults give 666 blocks for 20 s plus 64 spare, so 730 places.
    auto channel = std::make_shared<BlockChannel>(static_cast<std::size_t>(capacity));

    // Taken before the device is opened, so the time spent opening it counts towards both limits.
    const double start = clock_->now();
    log_line("Listening. Start speaking...");
    infrastructure::AudioStreamFormat format;
    format.sample_rate = sample_rate_;
    format.channels = channels_;
    format.frames_per_block = static_cast<std::size_t>(block_frames);
    // The callback owns a share of the channel, so the queue exists for as long as the callback
    // does. Each block is copied, since the span only refers to the device's data.
    InputStreamGuard stream(device_->open_input(format, [channel](std::span<const std::uint8_t> block, std::size_t) {
        if (!channel->queue.try_put(Block(block.begin(), block.end()))) channel->overflowed = true;
    }));
    (*stream).start();

    for (;;) {
        throw_if_interrupted();
        const double elapsed = clock_->now() - start;
        if (elapsed >= settings.max_duration_seconds) {
            if (speech_started) {
                log_line("Maximum recording duration reached.");
                break;
            }
            throw RecordingTimeoutError("Речь не была обнаружена до окончания времени ожидания.");
        }
        if (!speech_started && elapsed >= settings.speech_start_timeout_seconds) {
            throw RecordingTimeoutError("Речь не была обнаружена. Попробуй говорить ближе к микрофону.");
        }
        std::optional<Block> block = channel->queue.get_for(read_wait_);
        if (!block) continue;  // nothing yet: the time limits are checked again
        // Reading and clearing the flag in one atomic step keeps an overflow reported by the
        // callback at the same moment from being lost.
        if (channel->overflowed.exchange(false)) log_line("Warning: microphone input overflow.");

        const double energy = calculate_rms_energy(std::span<const std::uint8_t>(*block));
        if (!speech_started) {
            pre_roll.push_back(std::move(*block));
            if (static_cast<long>(pre_roll.size()) > pre_roll_blocks) pre_roll.pop_front();
            // Only quiet blocks feed the estimate, so speech does not raise its own threshold.
            // Example with the defaults: a block of energy 300 moves the estimate from 100 to 110;
            // 3 * 110 is 330, so the threshold stays at the 350 floor.
            if (energy < threshold) {
                noise_estimate = 0.95 * noise_estimate + 0.05 * energy;
                threshold = std::max(settings.minimum_energy_threshold, noise_estimate * settings.noise_multiplier);
            }
            // One quiet block resets the run, so a short click does not start a recording.
            loud_run = energy >= threshold ? loud_run + 1 : 0;
            if (loud_run >= speech_start_blocks) {
                speech_started = true;
                // The pre-roll already contains the latest loud blocks, so the recording continues
                // from it without a gap or a repeated block.
                recorded.assign(std::make_move_iterator(pre_roll.begin()), std::make_move_iterator(pre_roll.end()));
                pre_roll.clear();
                silent_run = 0;
                log_line("Speech detected.");
            }
            continue;
        }
        recorded.push_back(std::move(*block));
        // The threshold no longer changes once speech has started. The quiet blocks counted here
        // have already been stored, so the closing pause is part of the file.
        silent_run = energy < threshold ? silent_run + 1 : 0;
        if (silent_run >= silence_limit) {
            log_line("Silence detected. Recording stopped.");
            break;
        }
    }
    // Closed explicitly, because the destructor swallows errors: a failure to stop or close
    // reaches the caller before any file is written.
    stream.close();

    if (recorded.empty()) throw AudioRecordingError("Запись завершилась, но голосовые данные не были получены.");
    WavAudio audio;
    audio.sample_rate = sample_rate_;
    audio.channels = channels_;
    for (const auto& b : recorded) audio.pcm.append(reinterpret_cast<const char*>(b.data()), b.size());
    const std::size_t frame_bytes = 2 * static_cast<std::size_t>(channels_);
    // With two channels a frame is 4 bytes, so 10 bytes would be cut to 8.
    audio.pcm.resize(audio.pcm.size() - audio.pcm.size() % frame_bytes);  // only whole frames
    if (audio.pcm.empty()) throw AudioRecordingError("Полученная аудиозапись оказалась пустой.");
    write_wav(output_path, audio);

    std::error_code ec;
    if (!std::filesystem::exists(output_path, ec)) throw AudioRecordingError("WAV-файл не был создан.");
    // On failure file_size returns a huge value rather than 0, so ec has to be tested as well.
    if (std::filesystem::file_size(output_path, ec) == 0 || ec) {
        std::filesystem::remove(output_path, ec);
        throw AudioRecordingError("Созданный WAV-файл оказался пустым.");
    }
    log_line("Recording completed: " + two_decimals(static_cast<double>(audio.frames()) / sample_rate_) + " seconds.");
    return output_path;
}

}  // namespace quorvel::engine
