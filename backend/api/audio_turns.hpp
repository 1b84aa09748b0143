#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "backend/http/task_loop.hpp"
#include "backend/http/websocket_session.hpp"
#include "backend/realtime/audio_connection_registry.hpp"
#include "backend/realtime/audio_turn_buffer.hpp"
#include "backend/realtime/audio_turn_processing.hpp"
#include "backend/realtime/committed_transcription.hpp"
#include "backend/realtime/listener_speech_streams.hpp"
#include "backend/realtime/partial_transcription.hpp"
#include "backend/realtime/partial_translation.hpp"
#include "backend/realtime/realtime_turn_streaming.hpp"
#include "backend/realtime/streaming_tts.hpp"
#include "common/json.hpp"
#include "domain/call/call_participant.hpp"
#include "domain/call/call_session.hpp"

namespace quorvel::infrastructure::openai {
class RealtimeSocketLoop;
}

namespace quorvel::backend {

class WorkerPool;

// What the spoken turns of every audio connection share, built once with the audio WebSocket route
// from the processor registry's engine settings: without settings nothing can be transcribed,
// translated or spoken, and there is no speech service at all.
struct AudioTurnServices {
    // Threads that wait for the turns' blocking work by default: enough for a hundred speakers whose
    // snapshots, final turns and speech overlap, while the requests keep the server's own workers.
    static constexpr std::size_t DEFAULT_TURN_WORKERS = 48;

    std::shared_ptr<AudioTurnProcessorRegistry> processor_registry;
    std::shared_ptr<PartialTranscriptionService> partial_transcription;
    std::shared_ptr<PartialTranslationService> partial_translation;
    std::shared_ptr<StreamingTTSService> speech;  // null without engine settings
    // The listeners' committed-segment speech; null without a speech service.
    std::shared_ptr<StreamingTTSQueue> speech_streams;
    // The thread that every realtime transcription socket of the server runs on; null without an
    // API key, when no realtime transcription is opened at all.
    std::shared_ptr<infrastructure::openai::RealtimeSocketLoop> realtime_sockets;
    // How long the end of a realtime turn waits for its outstanding windows.
    std::chrono::milliseconds realtime_flush_timeout{20'000};
    std::shared_ptr<AudioConnectionRegistry> connections;
    // The blocking work of every connection's turns ("audio-turn-<n>"): snapshot copies, the
    // transcription, translation and speech requests, the processing of finished turns.
    std::shared_ptr<WorkerPool> turn_workers;
    // Where the turn files go (relative to the working directory by default).
    std::filesystem::path turn_directory = std::string(AudioTurnBuffer::DEFAULT_OUTPUT_DIRECTORY);

    // A registry without settings when none is given. TypeError for a missing connection registry.
    static std::shared_ptr<const AudioTurnServices> create(
        std::shared_ptr<AudioTurnProcessorRegistry> processor_registry, std::shared_ptr<AudioConnectionRegistry> connections,
        std::chrono::milliseconds realtime_flush_timeout = std::chrono::milliseconds(20'000),
        std::size_t turn_workers = DEFAULT_TURN_WORKERS);
};

// The identities of one admitted connection.
struct AudioTurnSpeaker {
    domain::CallSessionPtr call;
    domain::CallId call_id;
    domain::ParticipantId participant_id;
    domain::CallParticipantPtr participant;
};

// The turn side of one audio connection of a call that is not a phone call: the turn commands, the
// audio frames and their acknowledgements, and what happens to a turn's audio. On a classic call
// the speaker sees a running transcript preview, and when a turn ends it is processed whole in the
// background and its result delivered to the listeners (text, outcome, then one speech stream per
// distinct translation). On a realtime call the turn is transcribed, translated and spoken while it
// is being spoken, and its end waits for the last pieces. Runs on the connection's loop; the
// processing and delivery of a finished classic turn go on after the connection has ended, on that
// loop.
class AudioTurnConnection : public std::enable_shared_from_this<AudioTurnConnection> {
public:
    static std::shared_ptr<AudioTurnConnection> create(std::shared_ptr<const AudioTurnServices> services,
                                                       std::shared_ptr<TaskLoop> loop,
                                                       std::weak_ptr<WebSocketSession> socket, AudioTurnSpeaker speaker);

    // Opens the realtime transcription of a realtime call (a failure is told to the speaker and the
    // connection goes on without it); `done` runs on the loop when that is settled.
    void open(std::function<void()> done);

    // The readiness keys of "connection.ready" that the turn side decides.
    bool audio_processing_configured() const;
    bool partial_transcription_configured() const;
    bool partial_translation_configured() const;
    bool streaming_tts_configured() const;
    bool realtime_transcription_connected() const;
    bool realtime_mode() const { return streaming_ != nullptr; }
    const AudioTurnBuffer& buffer() const { return buffer_; }

    // "audio.turn.start" with its optional "format".
    void start_turn(const Json& message);
    // One binary frame. An I/O failure of the turn file is thrown: it ends the connection.
    void audio_frame(const std::string& bytes);
    // "stop", "audio.turn.stop" or the JSON stop. A realtime turn is finished before the
    // connection's next message is read.
    void stop_turn();
    // The connection has ended: running work is made stale, the preview stops, the unfinished turn's
    // file is deleted. `done` runs on the loop when that is over.
    void teardown(std::function<void()> done = {});

private:
    AudioTurnConnection(std::shared_ptr<const AudioTurnServices> services, std::shared_ptr<TaskLoop> loop,
                        std::weak_ptr<WebSocketSession> socket, AudioTurnSpeaker speaker);

    void start_realtime();
    void send_own(const Json& message) const;
    void send_error(const std::string& code, const std::string& message) const;
    Json speaker_keys() const;
    // "audio.chunk.received" for the frame just written.
    void send_acknowledgement(std::size_t chunk_bytes);
    void preview(const PartialTranscriptionResult& result) const;
    void start_processing(const std::filesystem::path& recording_path, std::size_t chunks_count,
                          std::int64_t total_bytes);

    std::shared_ptr<const AudioTurnServices> services_;
    std::shared_ptr<TaskLoop> loop_;
    std::weak_ptr<WebSocketSession> socket_;
    AudioTurnSpeaker speaker_;
    AudioTurnBuffer buffer_;
    std::shared_ptr<AudioTurnProcessingSession> processing_;
    std::shared_ptr<PartialTranscriptionSession> partial_;
    // Realtime calls only.
    std::shared_ptr<PartialTranslationSession> translation_;
    std::shared_ptr<CommittedTranscriptionSession> committed_;
    std::shared_ptr<RealtimeTurnStreaming> streaming_;
    // The speaker's keys of the frame acknowledgements, as JSON text, and what they were made of.
    std::string speaker_tail_;
    std::string acknowledged_role_;
    std::string acknowledged_language_;
};

}  // namespace quorvel::backend
