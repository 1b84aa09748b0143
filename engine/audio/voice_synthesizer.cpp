/*
 * Sends a text to the speech operation and handles the PCM as it streams in: the callback inside
 * speak writes a piece to the output file, then plays as many whole samples as it has.
 * PlaybackGuard owns the device stream for that time, so playback is stopped on success and on
 * error alike. The checks for missing audio come last, once the stream and the file are closed.
 * Timings are read from the injected clock.
 */
#include "engine/audio/voice_synthesizer.hpp"

#include <cstdio>
#include <fstream>
#include <system_error>

#include "common/interruption.hpp"
#include "common/logger.hpp"
#include "common/text.hpp"
#include "infrastructure/media/portaudio_device.hpp"
#include "infrastructure/openai/speech_synthesis.hpp"

namespace quorvel::engine {

namespace {

// Runs inside the constructor's initialiser list, so a blank key is refused before the HTTP client
// is built. The key is passed on untrimmed.
std::string checked_key(std::string api_key) {
    if (text::is_blank(api_key)) throw ValueError("API-ключ OpenAI не передан в VoiceSynthesizer.");
    return api_key;
}

std::string two_decimals(double v) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.2f", v);
    return buffer;
}

// Stops and closes the playback stream however speaking ends; stop waits for queued samples.
class PlaybackGuard {
public:
    explicit PlaybackGuard(std::unique_ptr<infrastructure::AudioOutputStream> stream) : stream_(std::move(stream)) {}
    PlaybackGuard(const PlaybackGuard&) = delete;
    PlaybackGuard& operator=(const PlaybackGuard&) = delete;
    ~PlaybackGuard() {
        try {
            close();
        } catch (...) {
            // Already failing: the first error is the one the caller sees.
        }
    }
    void start() { stream_->start(); }
    void write(const std::uint8_t* data, std::size_t size) { stream_->write(std::span<const std::uint8_t>(data, size)); }
    // Takes the stream out of the member before stopping it, so a second call returns at once.
    // That matters because speak closes explicitly and the destructor closes again, even when stop
    // has thrown.
    void close() {
        if (!stream_) return;
        auto stream = std::move(stream_);
        stream->stop();
        stream->close();
    }

private:
    std::unique_ptr<infrastructure::AudioOutputStream> stream_;
};

}  // namespace

// A null device is replaced by a new PortAudio one. The clock is kept as a bare pointer, so it
// must outlive this object.
VoiceSynthesizer::VoiceSynthesizer(std::string api_key, std::string model, std::string voice,
                                   std::shared_ptr<infrastructure::AudioDevice> device, const MonotonicClock& clock,
                                   infrastructure::openai::OpenAIHttpLimits limits)
    : model_(std::move(model)),
      voice_(std::move(voice)),
      device_(device ? std::move(device) : std::make_shared<infrastructure::PortAudioDevice>()),
      clock_(&clock),
      client_(checked_key(std::move(api_key)), limits) {}

std::string VoiceSynthesizer::instructions_for(std::string_view language_name) {
    return "Speak naturally in " + std::string(language_name) +
           ". Use a clear, friendly and professional call-center tone. Pronounce names, numbers and dates "
           "carefully. Do not add any words that are not present in the text.";
}

SpokenTranslation VoiceSynthesizer::speak(const std::string& text, const std::filesystem::path& output_path,
                                          std::string_view language_name) const {
    // Tested before anything touches the disk, so a blank text leaves an existing output file as
    // it was.
    if (text::is_blank(text)) throw ValueError("Нельзя озвучить пустой текст.");
    // A bare file name such as "a.pcm" has no parent path and needs no directory.
    if (output_path.has_parent_path()) std::filesystem::create_directories(output_path.parent_path());

    infrastructure::openai::SpeechRequest request;
    request.model = model_;
    request.voice = voice_;
    request.input = text;
    request.instructions = instructions_for(language_name);

    log_line("Generating and streaming voice...");
    // Taken before the file and the device are opened, so both durations include that setup as
    // well as the wait for the service.
    const double start = clock_->now();
    SpokenTranslation result;
    result.path = output_path;
    bool any_audio = false;
    {
        std::ofstream file(output_path, std::ios::binary | std::ios::trunc);
        if (!file) throw IoError("Cannot open the speech file: " + output_path.string());
        infrastructure::AudioStreamFormat format;
        format.sample_rate = SAMPLE_RATE;
        format.channels = CHANNELS;
        // The chunk size is in bytes and the device wants frames: 4096 / 2 = 2048 mono frames,
        // about 85 ms at 24000 Hz.
        format.frames_per_block = STREAM_CHUNK_SIZE / SAMPLE_WIDTH_BYTES;
        // Declared after the file, so if an error unwinds this block the playback stream is closed
        // before the file is.
        PlaybackGuard playback(device_->open_output(format));
        playback.start();
        // A 16-bit sample may be split across two pieces: its first byte waits for the next piece.
        std::string pending;
        infrastructure::openai::stream_speech(
            client_, request,
            [&](std::string_view piece) {
                // If this throws, the current piece is neither saved nor played.
                throw_if_interrupted();  // each piece plays as long as it lasts: stop between them
                if (!any_audio) {
                    any_audio = true;
                    result.first_audio_delay_seconds = clock_->now() - start;
                    log_line("First audio received after " + two_decimals(result.first_audio_delay_seconds) + " seconds.");
                }
                file.write(piece.data(), static_cast<std::streamsize>(piece.size()));
                if (!file) throw IoError("Cannot write the speech file: " + output_path.string());
                pending.append(piece);
                // Clears the lowest bit to get the whole-sample byte count. With pieces of 3 and 5
                // bytes, the first plays 2 and keeps 1; the second makes 6 pending, plays all 6
                // and keeps none. A lone first byte gives 0 and nothing is played yet.
                const std::size_t even = pending.size() & ~std::size_t{1};
                if (even > 0) {
                    playback.write(reinterpret_cast<const std::uint8_t*>(pending.data()), even);
                    pending.erase(0, even);
                }
                return true;
            },
            STREAM_CHUNK_SIZE);
        if (!pending.empty()) {
            // The last sample lost its high byte: play it completed with zero, but keep the file as sent.
            pending.push_back('\0');
            playback.write(reinterpret_cast<const std::uint8_t*>(pending.data()), pending.size());
        }
        // Closed here rather than left to the destructor, which would swallow an error from
        // stopping. Waiting for the queued samples also makes the total duration below cover the
        // whole playback.
        playback.close();
        file.close();
        // Closing flushes the buffered bytes, so a write failure may show up only now.
        if (!file) throw IoError("Cannot write the speech file: " + output_path.string());
    }
    result.total_duration_seconds = clock_->now() - start;

    if (!any_audio) throw SpeechSynthesisError("OpenAI не вернул аудиоданные.");
    std::error_code ec;
    if (!std::filesystem::exists(output_path, ec)) throw SpeechSynthesisError("Файл с синтезированной речью не был создан.");
    const auto size = std::filesystem::file_size(output_path, ec);
    // An empty piece would also have set any_audio, so the size on disk is checked separately.
    if (ec || size == 0) throw SpeechSynthesisError("Созданный PCM-файл оказался пустым.");
    log_line("Voice saved to: " + output_path.string());
    log_line("Voice streaming completed.");
    return result;
}

}  // namespace quorvel::engine
