#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "engine/core/base_translation_service.hpp"
#include "engine/settings/app_settings.hpp"
#include "infrastructure/media/audio_device.hpp"
#include "infrastructure/openai/websocket_connection.hpp"

namespace quorvel::engine {

// A realtime turn failed: the service sent an error, ended its response otherwise than completed,
// or returned no translated audio.
class RealtimeTranslationError : public TranslationServiceError {
public:
    using TranslationServiceError::TranslationServiceError;
};

// A realtime connection or turn did not finish within its limit.
class RealtimeTranslationTimeoutError : public RealtimeTranslationError {
public:
    using RealtimeTranslationError::RealtimeTranslationError;
};

// How long the service waits; tests shorten them.
struct RealtimeTranslationServiceLimits {
    // For the connection to open.
    std::chrono::milliseconds connection_timeout{30'000};
    // For each closing step and for the loop thread to end; also the grace the caller of a turn
    // gives the loop beyond the turn's own limit.
    std::chrono::milliseconds shutdown_timeout{10'000};
    // After the response is done, for the turn's own input transcription when it has not come yet.
    std::chrono::milliseconds own_transcription_wait{1'000};
    // Keep-alive, closing handshake and message size of the socket (its opening follows
    // connection_timeout).
    infrastructure::openai::WebSocketLimits websocket;
};

// The console's voice translation service of the Realtime mode. One spoken turn goes from the
// microphone as 24 kHz PCM over one persistent Realtime API connection and comes back as translated
// speech played while it arrives; server-side voice detection ends the speech and starts the answer.
// No file is written.
//
// Everything that touches the connection (opening and closing it, configuring the session, reading
// events, sending microphone blocks and the blocking speaker writes) runs on the service's own
// thread "realtime-translation-loop"; public operations block their caller. Turns run one at a
// time. The thread is joined when the service closes: by `close`, by the destructor, or by the
// process-exit hook, whichever comes first.
class RealtimeTranslationService : public BaseTranslationService {
public:
    static constexpr int SAMPLE_RATE = 24000;
    static constexpr int CHANNELS = 1;
    static constexpr double CHUNK_DURATION_SECONDS = 0.02;
    static constexpr std::size_t CHUNK_FRAME_COUNT = 480;
    static constexpr double CONNECTION_TIMEOUT_SECONDS = 30.0;
    static constexpr double SHUTDOWN_TIMEOUT_SECONDS = 10.0;
    static constexpr const char* DEFAULT_MODEL = "gpt-realtime-2";
    static constexpr const char* DEFAULT_VOICE = "coral";

    // The key is trimmed; an empty one is a ValueError. The microphone and speaker are the given
    // device's, the machine's own (PortAudio) by default. `transcription_model` transcribes the
    // speaker's words inside the session. Starts the loop thread; connects nothing.
    explicit RealtimeTranslationService(std::string api_key, std::string model = DEFAULT_MODEL,
                                        std::string voice = DEFAULT_VOICE,
                                        std::shared_ptr<infrastructure::AudioDevice> audio_device = nullptr,
                                        RealtimeTranslationServiceLimits limits = {},
                                        std::string transcription_model = std::string(DEFAULT_REALTIME_TRANSCRIPTION_MODEL));
    ~RealtimeTranslationService() override;
    RealtimeTranslationService(const RealtimeTranslationService&) = delete;
    RealtimeTranslationService& operator=(const RealtimeTranslationService&) = delete;

    // Opens the connection unless one is open. A closed service refuses (StateError).
    void connect() override;
    // Closes the connection and the loop thread; the service is closed for good. Never fails, and
    // returns at once when already closed.
    void disconnect() override;
    void close() override;

    // The paths are ignored; `recording_duration_seconds` is the turn's time limit.
    TranslationResult translate_voice(const std::string& source_language, const std::string& target_language,
                                      const TranslationContext& context = {},
                                      const std::optional<std::string>& recording_path = std::nullopt,
                                      const std::optional<std::string>& translated_audio_path = std::nullopt,
                                      int recording_duration_seconds = DEFAULT_RECORDING_DURATION_SECONDS) override;
    TranslationResult translate_once(const std::string& source_language, const std::string& target_language,
                                     const TranslationContext& context = {}, double timeout_seconds = 30.0);

    // The interpreter's instructions with the two English language names and the context block.
    static std::string build_instructions(const std::string& source_language, const std::string& target_language,
                                          const TranslationContext& context);
    // Records of both texts as "Original:"/"Translation:" pairs, other items as their plain text,
    // joined by an empty line.
    static std::string format_context(const TranslationContext& context);
    static std::string get_language_code(const std::string& language);
    // Fails with the event's error: "Realtime API error ({code}): {message}" or without the code.
    [[noreturn]] void raise_realtime_error(const Json& event) const;

    bool is_connected() const;
    bool is_closed() const;
    const std::string& model() const;
    const std::string& voice() const;
    const std::string& transcription_model() const;

    // What the process-exit hook runs: closes every service that is still open.
    static void close_open_services();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace quorvel::engine
