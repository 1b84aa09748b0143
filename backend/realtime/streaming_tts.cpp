/*
 * Turns a text into numbered PCM chunks by reading a speech response on a worker and posting each
 * chunk to the caller's task loop. stream checks its input, builds the request and gives
 * run_blocking two callbacks: one reads and cuts the response, the other reports the end. The byte
 * buffers belong to the worker alone, while the returned handle is shared and its cancelled flag
 * is tested on both sides. Chunk order, and the end coming last, rely on the loop running posted
 * callbacks in order.
 */
#include "backend/realtime/streaming_tts.hpp"

#include <cstdio>

#include "common/clock.hpp"
#include "common/errors.hpp"
#include "common/logger.hpp"
#include "common/text.hpp"
#include "infrastructure/openai/speech_synthesis.hpp"

namespace quorvel::backend {

namespace {

std::string required_text(std::string_view value, const char* field) {
    std::string text = text::strip(value);
    if (text.empty()) throw ValueError(std::string(field) + " cannot be empty.");
    return text;
}

// The format must consume exactly one double. Output beyond 63 characters is cut by snprintf
// rather than written past the buffer.
std::string fixed(double value, const char* format) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

void positive(long long value, const char* field) {
    if (value <= 0) throw ValueError(std::string(field) + " must be greater than zero.");
}

}  // namespace

StreamingTTSChunk::StreamingTTSChunk(long long sequence, std::string audio_data, std::string_view audio_format,
                                     int sample_rate, int channels, int sample_width_bytes)
    : sequence_(sequence),
      audio_data_(std::move(audio_data)),
      audio_format_(text::lower(text::strip(audio_format))),
      sample_rate_(sample_rate),
      channels_(channels),
      sample_width_bytes_(sample_width_bytes) {
    positive(sequence_, "sequence");
    if (audio_data_.empty()) throw ValueError("audio_data cannot be empty.");
    if (audio_format_.empty()) throw ValueError("audio_format cannot be empty.");
    positive(sample_rate_, "sample_rate");
    positive(channels_, "channels");
    positive(sample_width_bytes_, "sample_width_bytes");
    // The width is already known to be positive here, so the remainder cannot divide by zero. With
    // a width of 2, 3 bytes are refused and 4 pass.
    if (audio_data_.size() % static_cast<std::size_t>(sample_width_bytes_) != 0) {
        throw ValueError("audio_data size must be aligned to sample_width_bytes.");
    }
}

void add_chunk_fields(Json& message, const StreamingTTSChunk& chunk) {
    message["sequence"] = chunk.sequence();
    message["audio_format"] = chunk.audio_format();
    message["sample_rate"] = chunk.sample_rate();
    message["channels"] = chunk.channels();
    message["sample_width_bytes"] = chunk.sample_width_bytes();
    // A count only: the audio itself is not put in the message.
    message["audio_bytes"] = chunk.size_bytes();
}

StreamingTTSService::StreamingTTSService(const std::optional<engine::AppSettings>& settings,
                                         StreamingTTSOptions options)
    : chunk_size_(options.chunk_size) {
    if (chunk_size_ == 0) throw ValueError("chunk_size must be greater than zero.");
    // An explicit option wins, then the settings, then the default. A blank option is refused by
    // required_text and does not fall back to the next source.
    model_ = required_text(options.model ? *options.model
                                         : (settings ? settings->voice_synthesis().model : std::string(DEFAULT_MODEL)),
                           "model");
    voice_ = required_text(options.voice ? *options.voice
                                         : (settings ? settings->voice_synthesis().voice : std::string(DEFAULT_VOICE)),
                           "voice");
    if (options.client) {
        client_ = std::move(options.client);
    } else {
        // When settings are given their key is used even if it is blank, which ends in the
        // ValueError; options.api_key is not consulted then.
        const std::string key =
            required_text(settings ? settings->api_key() : options.api_key.value_or(std::string()), "api_key");
        client_ = std::make_shared<infrastructure::openai::OpenAIHttpClient>(key);
    }
}

std::string StreamingTTSService::instructions(std::string_view language_name) {
    return "Speak only in " + std::string(language_name) +
           ". Read the supplied text faithfully as live telephone interpretation. Use a clear, steady, "
           "close-microphone conversational voice at a natural pace. Keep volume and pitch stable. Articulate "
           "consonants clearly for a telephone channel. Avoid whispering, breathy delivery, dramatic prosody, "
           "shouting, vocal fry, and long pauses between words. Preserve the exact meaning, negation, numbers, "
           "names, dates and amounts. Do not summarize, paraphrase, explain, add greetings, add filler words, or "
           "speak punctuation. Do not add any word that is absent from the text. For a short fragment, speak it "
           "naturally as a continuation rather than restarting with announcer-like intonation.";
}

std::shared_ptr<StreamingTTSStream> StreamingTTSService::stream(const std::shared_ptr<TaskLoop>& loop,
                                                                std::string_view text, std::string_view language_name,
                                                                ChunkHandler on_chunk, EndHandler on_end) const {
    // Thrown directly because without a loop there is nowhere to post on_end.
    if (!loop) throw TypeError("loop must be an instance of TaskLoop.");
    auto handle = std::make_shared<StreamingTTSStream>();
    std::string spoken;
    std::string language;
    // Blank input is reported through on_end on the loop, like a failed synthesis, so the caller
    // gets a handle back and handles both errors in one place.
    try {
        spoken = required_text(text, "text");
        language = required_text(language_name, "language_name");
    } catch (...) {
        loop->post([on_end, error = std::current_exception()] { on_end(error); });
        return handle;
    }
    infrastructure::openai::SpeechRequest request;
    request.model = model_;
    request.voice = voice_;
    request.input = spoken;
    request.instructions = instructions(language);
    request.response_format = std::string(AUDIO_FORMAT);
    // Copied to locals so that the worker's lambda does not capture this: the service may be
    // destroyed while a stream is still being read.
    const std::size_t chunk_size = chunk_size_;
    auto client = client_;
    loop->run_blocking(
        [loop, handle, client, request = std::move(request), language, on_chunk, chunk_size] {
            const double started = monotonic_seconds();
            log_line("[latency] ts=" + fixed(started, "%.6f") + " stage=tts_request_start chars=" +
                     std::to_string(text::length(request.input)) + " language=" + text::quoted(language));
            long long sequence = 0;
            bool first = true;
            // pending gathers network data until a full piece can be cut; carried holds the bytes
            // of a sample split between two pieces.
            std::string pending;
            std::string carried;
            const auto hand_over = [&](std::string audio) {
                // Raised before the chunk is built, since numbering starts at 1 and the chunk
                // refuses 0.
                ++sequence;
                StreamingTTSChunk chunk(sequence, std::move(audio), AUDIO_FORMAT, SAMPLE_RATE, CHANNELS,
                                        SAMPLE_WIDTH_BYTES);
                loop->post([handle, on_chunk, chunk = std::move(chunk)] {
                    // Tested again on the loop because a cancel may arrive after the chunk was
                    // posted but before its turn comes.
                    if (!handle->cancelled()) on_chunk(chunk);
                });
            };
            const auto take_piece = [&](std::string piece) {
                // Timed when the first piece is cut, so the figure includes the wait for
                // chunk_size bytes, or for the end of a shorter response.
                if (first) {
                    first = false;
                    const double now = monotonic_seconds();
                    log_line("[latency] ts=" + fixed(now, "%.6f") + " stage=tts_first_raw_audio ttfa_ms=" +
                             fixed((now - started) * 1000.0, "%.1f") + " bytes=" + std::to_string(piece.size()));
                }
                carried += piece;
                // Rounds down to whole 16-bit samples. With a chunk_size of 5, the first piece
                // hands over 4 bytes and carries 1; the second makes 6 with it and hands over all
                // of them.
                const std::size_t whole = carried.size() - carried.size() % SAMPLE_WIDTH_BYTES;
                if (whole == 0) return;
                std::string rest = carried.substr(whole);
                carried.resize(whole);
                hand_over(std::move(carried));
                carried = std::move(rest);
            };
            const bool complete = infrastructure::openai::stream_speech(
                *client, request,
                [&](std::string_view data) {
                    if (handle->cancelled()) return false;
                    pending.append(data);
                    // One delivery may hold several pieces or none: at a chunk_size of 2880, 7000
                    // bytes give two pieces and leave 1240 pending.
                    while (pending.size() >= chunk_size) {
                        take_piece(pending.substr(0, chunk_size));
                        pending.erase(0, chunk_size);
                    }
                    return !handle->cancelled();
                },
                chunk_size, [handle] { return handle->cancelled(); });
            // A cancelled or abandoned read drops the leftovers and must not reach the no-audio
            // error below.
            if (!complete || handle->cancelled()) return;
            if (!pending.empty()) take_piece(std::move(pending));
            // An odd total leaves one byte, the low half of a little-endian sample. The zero
            // completes it as the high half, so a last byte of 200 becomes the sample 200.
            if (!carried.empty()) hand_over(carried + std::string(1, '\0'));
            // Even a single byte would have been padded and handed over, so zero here means that
            // no audio arrived.
            if (sequence == 0) throw ValueError("OpenAI did not return any TTS audio data.");
        },
        [handle, on_end](std::exception_ptr error) { on_end(handle->cancelled() ? nullptr : error); });
    return handle;
}

}  // namespace quorvel::backend
