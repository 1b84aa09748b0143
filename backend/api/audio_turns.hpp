#pragma once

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
#include "backend/realtime/partial_transcription.hpp"
#include "backend/realtime/streaming_tts.hpp"
#include "common/json.hpp"
#include "domain/call/call_participant.hpp"
#include "domain/call/call_session.hpp"

namespace quorvel::backend {

// What the spoken turns of every audio connection share, built once with the audio WebSocket route
// from the processor registry's engine settings: without settings nothing can be transcribed,
// translated or spoken, and there is no speech service at all.
struct AudioTurnServices {
    std::shared_ptr<AudioTurnProcessorRegistry> processor_registry;
    std::shared_ptr<PartialTranscriptionService> partial_transcription;
    std::shared_ptr<StreamingTTSService> speech;  // null without engine settings
    std::shared_ptr<AudioConnectionRegistry> connections;
    // Where the turn files go (relative to the working directory by default).
    std::filesystem::path turn_directory = std::string(AudioTurnBuffer::DEFAULT_OUTPUT_DIRECTORY);

    // A registry without settings when none is given. TypeError for a missing connection registry.
    static std::shared_ptr<const AudioTurnServices> create(std::shared_ptr<AudioTurnProcessorRegistry> processor_registry,
                                                           std::shared_ptr<AudioConnectionRegistry> connections);
};

// The identities of one admitted connection.
struct AudioTurnSpeaker {
    domain::CallSessionPtr call;
    domain::CallId call_id;
    domain::ParticipantId participant_id;
    domain::CallParticipantPtr participant;
};

// The turn side of one audio connection of a call that is not a phone call: the turn commands, the
// audio frames and their acknowledgements, the running transcript preview of the turn, and, when a
// turn ends, its whole-turn processing in the background with the delivery of its result to the
// listeners (text, outcome, then one speech stream per distinct translation). Runs on the
// connection's loop; the processing and delivery of a finished turn go on after the connection has
// ended, on that loop.
class AudioTurnConnection : public std::enable_shared_from_this<AudioTurnConnection> {
public:
    static std::shared_ptr<AudioTurnConnection> create(std::shared_ptr<const AudioTurnServices> services,
                                                       std::shared_ptr<TaskLoop> loop,
                                                       std::weak_ptr<WebSocketSession> socket, AudioTurnSpeaker speaker);

    // The readiness keys of "connection.ready" that the turn side decides.
    bool audio_processing_configured() const;
    bool partial_transcription_configured() const;
    bool streaming_tts_configured() const;
    const AudioTurnBuffer& buffer() const { return buffer_; }

    // "audio.turn.start" with its optional "format".
    void start_turn(const Json& message);
    // One binary frame. An I/O failure of the turn file is thrown: it ends the connection.
    void audio_frame(const std::string& bytes);
    // "stop", "audio.turn.stop" or the JSON stop.
    void stop_turn();
    // The connection has ended: running work is made stale, the preview stops, the unfinished turn's
    // file is deleted. `done` runs on the loop when that is over.
    void teardown(std::function<void()> done = {});

private:
    AudioTurnConnection(std::shared_ptr<const AudioTurnServices> services, std::shared_ptr<TaskLoop> loop,
                        std::weak_ptr<WebSocketSession> socket, AudioTurnSpeaker speaker);

    void send_own(const Json& message) const;
    void send_error(const std::string& code, const std::string& message) const;
    Json speaker_keys() const;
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
};

}  // namespace quorvel::backend
