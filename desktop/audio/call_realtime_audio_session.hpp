#pragma once

// The live audio client of one active call: two audio WebSocket connections to the server, one
// under the operator's participant id that carries the microphone, one under the other party's id
// on which translated texts and speech arrive and play on the current default output device.
// On a phone call the server owns the media: raw 20 ms microphone blocks go out without turns and
// one continuous 16 kHz stream plays back. On any other call a level detector cuts the operator's
// speech into turns that are sent live, block by block.
//
// Threads: the GUI thread builds the client and calls start, stop and the microphone gate; a thread
// of the client's own runs both sockets in an event loop; the microphone's callback thread runs the
// detector and fills the outgoing queue; one playback thread owns the output stream, so a stop never
// closes it under a write. Every signal is emitted on the client's own (GUI) thread.

#include <QtCore/QObject>
#include <QtCore/QString>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/json.hpp"
#include "common/uuid.hpp"

namespace quorvel::infrastructure {
class AudioDevice;
}

namespace quorvel::desktop {

class CallRealtimeAudioSession : public QObject {
    Q_OBJECT

public:
    static constexpr int SAMPLE_RATE = 16000;
    static constexpr int CHANNELS = 1;
    static constexpr double BLOCK_DURATION_SECONDS = 0.02;
    static constexpr std::size_t BLOCK_FRAMES = 320;
    static constexpr std::size_t BLOCK_BYTES = BLOCK_FRAMES * 2;
    static constexpr std::size_t PHONE_QUEUE_LIMIT = 80;
    static constexpr double PHONE_REPORT_INTERVAL_SECONDS = 5.0;
    static constexpr double STOP_WAIT_SECONDS = 2.0;
    static constexpr int KEEPALIVE_INTERVAL_MS = 20000;
    static constexpr int KEEPALIVE_TIMEOUT_MS = 20000;
    static constexpr int DEFAULT_PLAYBACK_RATE = 24000;

    struct Options {
        // Microphone and speaker; nothing means the machine's own through PortAudio.
        std::shared_ptr<infrastructure::AudioDevice> device;
        double stop_wait_seconds = STOP_WAIT_SECONDS;
    };

    // What phone mode did with the microphone's blocks so far.
    struct PhoneCounters {
        std::uint64_t microphone_blocks = 0;
        std::uint64_t queued = 0;
        std::uint64_t sent = 0;
        std::uint64_t dropped = 0;  // the backlog was full
        std::uint64_t gated = 0;    // the microphone gate was shut
        std::size_t queue_length = 0;
    };

    CallRealtimeAudioSession(const std::string& backend_base_url, const Uuid& call_id,
                             const std::string& speaker_participant_id, const std::string& listener_participant_id,
                             const std::string& access_token, QObject* parent = nullptr);
    CallRealtimeAudioSession(const std::string& backend_base_url, const Uuid& call_id,
                             const std::string& speaker_participant_id, const std::string& listener_participant_id,
                             const std::string& access_token, QObject* parent, Options options);
    ~CallRealtimeAudioSession() override;

    void start();
    void stop();
    void close() { stop(); }

    // While the gate is shut no microphone audio leaves the machine: blocks are dropped (and counted
    // in phone mode) and an open turn ends. Open at first.
    void set_microphone_gate(bool open);
    bool microphone_gate_open() const;

    bool is_running() const;
    bool is_connected() const;
    std::optional<std::string> last_error() const;
    PhoneCounters phone_counters() const;

    // The participant's audio socket address under the REST client's base address.
    static std::string build_websocket_url(const std::string& backend_base_url, const Uuid& call_id,
                                           const std::string& participant_id);
    // "{message} [{error}]", or the one present, or a fixed text.
    static std::string server_error_text(const Json& message);

    struct State;

signals:
    void connected();
    void disconnected();
    void status_changed(const QString& status);
    void error_occurred(const QString& message);
    void speech_started();
    void speech_stopped();
    void recognized_text(const QString& text);
    void translated_text(const QString& text);
    void turn_completed(const QString& result_json);
    void tts_started();
    void tts_finished();

private:
    std::shared_ptr<State> state_;
};

}  // namespace quorvel::desktop
