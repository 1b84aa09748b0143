#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/http/task_loop.hpp"
#include "common/bytes.hpp"
#include "engine/settings/app_settings.hpp"
#include "infrastructure/openai/websocket_connection.hpp"

namespace quorvel::infrastructure::openai {
class RealtimeSocketLoop;
}

namespace quorvel::backend {

struct RealtimeTranscriptionDelta {
    int sequence_number = 0;
    std::string item_id;
    std::string delta;  // exactly as received
};

struct RealtimeTranscriptionLogprob {
    std::string token;
    double logprob = 0.0;
    std::vector<int> bytes_values;
};

struct RealtimeTranscriptionCompleted {
    int sequence_number = 0;
    std::string item_id;
    std::string transcript;  // trimmed, never empty
    std::vector<RealtimeTranscriptionLogprob> logprobs;
    std::optional<double> speech_end_at;           // monotonic seconds
    std::optional<double> commit_sent_at;          // monotonic seconds
    std::optional<double> completed_received_at;   // monotonic seconds
    std::optional<double> committed_audio_seconds;  // the window's new audio, overlap excluded

    std::optional<double> average_logprob() const;
    std::optional<double> minimum_logprob() const;
    std::optional<double> low_confidence_ratio(double threshold = -1.5) const;
    std::size_t token_count() const { return logprobs.size(); }
};

struct RealtimeTranscriptionError {
    std::string message;
    std::optional<std::string> code;
    std::optional<std::string> error_type;
    std::optional<int> sequence_number;
    std::optional<std::string> item_id;
};

struct RealtimeTranscriptionSessionOptions {
    std::string api_key;
    std::string language_code;
    int input_sample_rate = 16000;
    std::string transcription_model = std::string(engine::DEFAULT_REALTIME_TRANSCRIPTION_MODEL);
    double commit_interval_seconds = 2.8;
    double overlap_seconds = 0.24;
    // "far_field", "near_field", or none.
    std::optional<std::string> noise_reduction = std::string("far_field");

    std::function<void(const RealtimeTranscriptionDelta&)> on_delta;
    std::function<void(const RealtimeTranscriptionCompleted&)> on_completed;
    std::function<void(const RealtimeTranscriptionError&)> on_error;

    infrastructure::openai::WebSocketLimits websocket;
    // The endpoint; by default realtime_transcription_url() of OPENAI_BASE_URL.
    std::optional<std::string> url;
};

// The realtime transcription client of one audio connection: the participant's 16-bit mono PCM is
// resampled to 24 kHz and streamed to the service with its own turn detection off; the client
// commits a window whenever enough new audio has gathered (and once more at the end of a turn),
// reseeds the next window with the tail of the last one, and hands each window's transcript to the
// owner strictly in commit order.
//
// Every operation must be called on the owner's task loop, and every handler runs there; the socket
// runs on the shared socket loop and its events are handed to the task loop. Refusals are StateErrors:
// "Realtime transcription session is closed." and "Realtime transcription session is not connected.".
class RealtimeTranscriptionSession {
public:
    static constexpr int OPENAI_PCM_SAMPLE_RATE = 24000;
    static constexpr int PCM_SAMPLE_WIDTH_BYTES = 2;
    static constexpr int CHANNELS = 1;
    static constexpr double DEFAULT_COMMIT_INTERVAL_SECONDS = 2.8;
    static constexpr double DEFAULT_OVERLAP_SECONDS = 0.24;
    static constexpr double MINIMUM_COMMIT_AUDIO_SECONDS = 0.12;
    static constexpr double DEFAULT_FLUSH_TIMEOUT_SECONDS = 20.0;

    using Completion = std::function<void(std::exception_ptr error)>;
    using FlushCompletion = std::function<void(std::exception_ptr error, std::vector<int> sequences)>;

    // Validates the options (TypeError/ValueError with the field's name); opens nothing.
    RealtimeTranscriptionSession(std::shared_ptr<TaskLoop> loop,
                                 std::shared_ptr<infrastructure::openai::RealtimeSocketLoop> socket_loop,
                                 RealtimeTranscriptionSessionOptions options);
    // Cuts the socket without running any handler.
    ~RealtimeTranscriptionSession();
    RealtimeTranscriptionSession(const RealtimeTranscriptionSession&) = delete;
    RealtimeTranscriptionSession& operator=(const RealtimeTranscriptionSession&) = delete;

    // Opens the socket and sends the configuration; done on the task loop.
    void connect(Completion done);
    bool is_connected() const;

    // Before a new spoken turn: clears the service's uncommitted audio and resets the counters, the
    // overlap tail and the resampler. Windows of earlier turns that have not been delivered yet are
    // given up: they are skipped like failed ones and their late transcripts are dropped.
    void begin_turn();
    // New PCM at the input rate; may commit a window. ValueError "PCM16 data is not sample-aligned.".
    void append_pcm16(ByteView audio_data);
    // Commits what is left without reseeding; the window's number, or none.
    std::optional<int> end_utterance(std::optional<double> speech_end_at = std::nullopt);
    // Ends the utterance, then waits until every window not yet delivered has been; done with the
    // numbers waited for (increasing), or with an OpenAITimeoutError once `timeout` has passed (the
    // windows stay pending).
    void flush(FlushCompletion done, std::chrono::milliseconds timeout = std::chrono::milliseconds(20'000));
    // Closes the socket; every waiting flush returns. Idempotent; done (optional) on the executor.
    void close(std::function<void()> done = {});

    // Byte counters since the last commit (service rate), for diagnostics and tests.
    std::size_t buffered_bytes() const;
    std::size_t buffered_unique_bytes() const;
    std::size_t maximum_overlap_bytes() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace quorvel::backend
