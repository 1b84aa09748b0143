#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend/http/task_loop.hpp"
#include "common/json.hpp"
#include "engine/settings/app_settings.hpp"
#include "infrastructure/openai/openai_http_client.hpp"

namespace quorvel::backend {

// One piece of a synthesised speech stream: raw little-endian PCM, whole samples.
class StreamingTTSChunk {
public:
    // ValueErrors "audio_data cannot be empty.", "audio_data size must be aligned to
    // sample_width_bytes.", "audio_format cannot be empty.", "<field> must be greater than zero.".
    // The format is trimmed and lower-cased.
    StreamingTTSChunk(long long sequence, std::string audio_data, std::string_view audio_format = "pcm",
                      int sample_rate = 24000, int channels = 1, int sample_width_bytes = 2);

    long long sequence() const { return sequence_; }
    const std::string& audio_data() const { return audio_data_; }
    const std::string& audio_format() const { return audio_format_; }
    int sample_rate() const { return sample_rate_; }
    int channels() const { return channels_; }
    int sample_width_bytes() const { return sample_width_bytes_; }
    std::size_t size_bytes() const { return audio_data_.size(); }

private:
    long long sequence_;
    std::string audio_data_;
    std::string audio_format_;
    int sample_rate_;
    int channels_;
    int sample_width_bytes_;
};

// Adds the chunk's sequence and PCM format to the header of the frame that carries it to a
// listener, so every listener frame describes its audio the same way.
void add_chunk_fields(Json& message, const StreamingTTSChunk& chunk);

// A stream in flight, as its consumer holds it.
class StreamingTTSStream {
public:
    // Stops taking chunks: none is handed over any more, and the reading thread gives up the
    // response at its next piece, or while it waits for one, instead of reading it to its end.
    // Thread-safe, idempotent.
    void cancel() { cancelled_ = true; }
    bool cancelled() const { return cancelled_.load(); }

private:
    std::atomic<bool> cancelled_{false};
};

// Explicit parts of a service; the settings alone are what the server passes.
struct StreamingTTSOptions {
    std::optional<std::string> api_key;  // used only without settings and without a client
    std::optional<std::string> model;    // over the settings' synthesis model
    std::optional<std::string> voice;    // over the settings' voice
    std::size_t chunk_size = 2880;
    std::shared_ptr<const infrastructure::openai::OpenAIHttpClient> client;
};

// Turns one translated text into speech for a listener, streamed from the OpenAI speech endpoint as
// raw PCM and handed to the consumer piece by piece as it arrives, so the first 60 ms can be played
// while the rest is still being made. The blocking read runs on a worker thread; the consumer gets
// the chunks on its loop. One instance serves every call and listener at once.
class StreamingTTSService {
public:
    static constexpr std::string_view AUDIO_FORMAT = "pcm";
    static constexpr int SAMPLE_RATE = 24000;
    static constexpr int CHANNELS = 1;
    static constexpr int SAMPLE_WIDTH_BYTES = 2;
    static constexpr std::size_t DEFAULT_CHUNK_SIZE = 2880;
    static constexpr std::string_view DEFAULT_MODEL = engine::DEFAULT_SPEECH_MODEL;
    static constexpr std::string_view DEFAULT_VOICE = "coral";

    // ValueErrors "chunk_size must be greater than zero.", "model cannot be empty.", "voice cannot be
    // empty.", "api_key cannot be empty." (the key only when no client is given).
    explicit StreamingTTSService(const std::optional<engine::AppSettings>& settings, StreamingTTSOptions options = {});

    const std::string& model() const { return model_; }
    const std::string& voice() const { return voice_; }
    std::size_t chunk_size() const { return chunk_size_; }

    using ChunkHandler = std::function<void(const StreamingTTSChunk& chunk)>;
    // The error that ended the synthesis, or null for its end (and for a cancelled stream).
    using EndHandler = std::function<void(std::exception_ptr error)>;

    // Speaks `text` in the language named (its English name). on_chunk runs on the loop for every
    // chunk in order, numbered from 1; on_end runs on the loop once, last, after the reading thread
    // has ended. A blank text or language name ends the stream with ValueError "text cannot be
    // empty." / "language_name cannot be empty." before any request; an API failure after the
    // chunks that arrived before it; a response without audio with ValueError "OpenAI did not return
    // any TTS audio data.".
    std::shared_ptr<StreamingTTSStream> stream(const std::shared_ptr<TaskLoop>& loop, std::string_view text,
                                               std::string_view language_name, ChunkHandler on_chunk,
                                               EndHandler on_end) const;

    // What the model is told about how to read the text.
    static std::string instructions(std::string_view language_name);

private:
    std::string model_;
    std::string voice_;
    std::size_t chunk_size_;
    std::shared_ptr<const infrastructure::openai::OpenAIHttpClient> client_;
};

}  // namespace quorvel::backend
