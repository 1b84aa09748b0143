#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.hpp"
#include "common/json.hpp"
#include "infrastructure/openai/websocket_connection.hpp"

namespace boost::asio {
class io_context;
}

namespace quorvel::backend {

// Translated speech: 16-bit little-endian mono PCM at 24000 Hz, never empty, an even byte count.
struct RealtimeTranslationAudioDelta {
    Bytes audio_data;
    int sample_rate = 24000;
    int channels = 1;
    int sample_width_bytes = 2;
};

// A piece of a running transcript, exactly as the service sent it.
struct RealtimeTranslationTranscriptDelta {
    std::string text;
};

struct RealtimeTranslationError {
    std::string message;
    std::optional<std::string> event_type;
    std::optional<std::string> code;
    std::optional<Json> raw_event;
};

using RealtimeTranslationAudioHandler = std::function<void(const RealtimeTranslationAudioDelta&)>;
using RealtimeTranslationTranscriptHandler = std::function<void(const RealtimeTranslationTranscriptDelta&)>;
using RealtimeTranslationErrorHandler = std::function<void(const RealtimeTranslationError&)>;
using RealtimeTranslationLifecycleHandler = std::function<void()>;

struct RealtimeTranslationSessionOptions {
    std::string api_key;
    std::string target_language_code;  // passed to the service unchanged ("ru", "de")
    int input_sample_rate = 16000;
    std::string model = "gpt-realtime-translate";
    std::optional<std::string> safety_identifier;  // sent as "OpenAI-Safety-Identifier"
    // The service sends source transcript deltas only when the session names a transcription model;
    // none (or blank) asks for no source transcript.
    std::optional<std::string> input_transcription_model;
    // The longest transcript delta and error text taken from the service, in characters: a longer
    // one is cut (an error text is also kept on one line), so a faulty service cannot fill the
    // call's transcript or the log.
    std::size_t max_text_chars = 2000;

    RealtimeTranslationAudioHandler on_audio_delta;
    RealtimeTranslationTranscriptHandler on_input_transcript_delta;
    RealtimeTranslationTranscriptHandler on_output_transcript_delta;
    RealtimeTranslationErrorHandler on_error;
    RealtimeTranslationLifecycleHandler on_closed;
    // Runs once when a session that the service had confirmed stops being connected without its
    // owner closing it: the service's "session.closed", or the connection's end. The session stays
    // disconnected; the owner decides whether to open a new one.
    RealtimeTranslationLifecycleHandler on_disconnected;

    // Each of the two waits while connecting, and the wait for the service's close confirmation.
    std::chrono::milliseconds ready_timeout{10'000};
    std::chrono::milliseconds close_timeout{8'000};
    // Opening the socket, keep-alive pings, closing handshake, largest incoming message.
    infrastructure::openai::WebSocketLimits websocket;
    // The endpoint; by default OPENAI_REALTIME_TRANSLATION_URL().
    std::optional<std::string> url;
};

// The client of the realtime speech-to-speech translation endpoint: one continuous stream of speech
// into one target language. The caller appends PCM at its own rate; the session converts it to
// 24000 Hz and streams it without turns or commits; translated speech and the two running
// transcripts come back through the handlers.
//
// Everything runs on the owner's event loop: construct, call and destroy the session on the loop's
// thread; every handler and completion runs there too. Audio deltas reach their handler strictly in
// arrival order (the next message is read only when the handler has returned); transcript handlers
// run as separately posted tasks. Calling order: connect, any number of append_pcm16, close; a closed
// session is never opened again.
class RealtimeTranslationSession {
public:
    static constexpr std::string_view DEFAULT_MODEL = "gpt-realtime-translate";
    static constexpr int OPENAI_PCM_SAMPLE_RATE = 24000;
    static constexpr int PCM_SAMPLE_WIDTH_BYTES = 2;
    static constexpr int CHANNELS = 1;
    static constexpr double SESSION_READY_TIMEOUT_SECONDS = 10.0;
    static constexpr double SESSION_CLOSE_TIMEOUT_SECONDS = 8.0;

    // The endpoint: OPENAI_BASE_URL with its scheme turned into ws/wss, plus /realtime/translations.
    static std::string OPENAI_REALTIME_TRANSLATION_URL();

    using Completion = std::function<void(std::exception_ptr error)>;

    // Blank api_key, target_language_code or model, and a rate of zero or below, are ValueErrors
    // with the field's name; a blank safety identifier counts as none.
    RealtimeTranslationSession(boost::asio::io_context& loop, RealtimeTranslationSessionOptions options);
    // Drops the connection without a closing handshake and without running any handler.
    ~RealtimeTranslationSession();
    RealtimeTranslationSession(const RealtimeTranslationSession&) = delete;
    RealtimeTranslationSession& operator=(const RealtimeTranslationSession&) = delete;

    // True from the socket's opening (before the service has confirmed) until the session closes,
    // the service closes it or the connection ends. Safe to read from any thread.
    bool is_connected() const;
    bool is_closed() const;

    // Opens and configures the session; `done` runs once the service has confirmed the target
    // language, or with the failure. A socket that cannot be opened leaves the session new (connect
    // may be tried again); a confirmation that does not come within ready_timeout aborts the session
    // for good and fails with an OpenAITimeoutError whose text is empty. A closed session fails with
    // StateError "Realtime translation session is closed.".
    void connect(Completion done);

    // Streams one chunk of 16-bit little-endian mono PCM at the input rate. Refusals are thrown at
    // once: StateError when closed, closing or not connected, ValueError "PCM16 data is not
    // sample-aligned." for an odd byte count. An empty chunk, or one that converts to nothing, sends
    // nothing. `done` (optional) runs when the message has been written or could not be.
    void append_pcm16(ByteView audio_data, Completion done = {});

    // Graceful close: "session.close", a wait of at most close_timeout for "session.closed", then the
    // socket. Never fails; `done` runs when the session is closed. A second close does nothing more.
    void close(std::function<void()> done = {});

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace quorvel::backend
