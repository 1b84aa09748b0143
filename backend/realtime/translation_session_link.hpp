#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "common/bytes.hpp"

// What the phone bridge needs of one realtime translation session: connect, stream PCM, close, all
// on the bridge's own event loop. The bridge builds its two sessions through a factory so that the
// benchmark and the tests that must hold a session still (a stalled service, a connect that never
// finishes) can stand in for the network.
namespace quorvel::backend {

struct TranslationSessionConfig {
    std::string api_key;
    std::string target_language_code;
    int input_sample_rate = 16000;
    std::string model;
    std::optional<std::string> safety_identifier;
    // The model of the source transcript; none asks the service for no source transcript.
    std::optional<std::string> input_transcription_model;
};

struct TranslationSessionError {
    std::string message;
    std::optional<std::string> event_type;
    std::optional<std::string> code;
};

// Called on the bridge loop. The audio handler runs inside the session's receive loop, delta after
// delta; the transcript handlers may run between two audio deltas.
struct TranslationSessionHandlers {
    std::function<void(ByteView)> on_audio_delta;  // the bytes are lent for the call only
    std::function<void(std::string)> on_input_transcript_delta;
    std::function<void(std::string)> on_output_transcript_delta;
    std::function<void(TranslationSessionError)> on_error;
    // The service or the network ended a session that had connected, without the bridge closing it;
    // runs once, after the error report of a lost connection.
    std::function<void()> on_disconnected;
};

class TranslationSessionLink {
public:
    virtual ~TranslationSessionLink() = default;
    virtual boost::asio::awaitable<void> connect() = 0;
    virtual boost::asio::awaitable<void> append_pcm16(Bytes audio_data) = 0;
    // Graceful; never throws for transport failures.
    virtual boost::asio::awaitable<void> close() = 0;
    virtual bool is_connected() const = 0;
};

class TranslationSessionFactory {
public:
    virtual ~TranslationSessionFactory() = default;
    virtual std::unique_ptr<TranslationSessionLink> create(boost::asio::io_context& loop,
                                                           TranslationSessionConfig config,
                                                           TranslationSessionHandlers handlers) const = 0;
};

}  // namespace quorvel::backend
