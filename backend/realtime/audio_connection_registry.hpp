#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "backend/http/websocket_session.hpp"
#include "common/json.hpp"
#include "domain/call/call_id.hpp"
#include "domain/call/participant_id.hpp"

namespace quorvel::backend {

// A participant's identity across the server: a participant id means something only inside its call.
struct AudioConnectionKey {
    domain::CallId call_id;
    domain::ParticipantId participant_id;

    bool operator==(const AudioConnectionKey& other) const = default;
};

struct AudioConnectionKeyHash {
    std::size_t operator()(const AudioConnectionKey& key) const noexcept {
        const std::size_t a = std::hash<domain::CallId>{}(key.call_id);
        const std::size_t b = std::hash<domain::ParticipantId>{}(key.participant_id);
        return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
    }
};

// The server's one table of open audio WebSockets: at most one per participant of a call, so that
// any part of the pipeline can reach a participant by identity alone. The registry does not own the
// sockets: the connection that accepted one closes it; the registry closes only a socket that a
// newer connection of the same participant replaces.
//
// Connections run on strands of several threads, so the map sits behind a mutex, which is never held
// while a socket is closed or written to. Each caller's own messages leave in its own order; the
// sends of different callers to one socket are not ordered among each other.
class AudioConnectionRegistry {
public:
    static constexpr std::uint16_t REPLACED_CLOSE_CODE = 4001;
    static constexpr const char* REPLACED_CLOSE_REASON = "Participant connected from another session.";

    // Registers the socket in place of the participant's previous one, which is then closed with
    // 4001 and the reason above. TypeError "websocket must be an instance of WebSocket." for null.
    AudioConnectionKey connect(const domain::CallId& call_id, const domain::ParticipantId& participant_id,
                               std::shared_ptr<WebSocketSession> websocket);

    // Compare-and-remove: removes the key's entry when it is registered and, given a socket, only when
    // that very socket is the registered one (so that the teardown of a replaced connection never
    // removes the newer one's entry). True when an entry was removed.
    bool disconnect(const AudioConnectionKey& key, const WebSocketSession* websocket = nullptr);

    std::shared_ptr<WebSocketSession> get(const domain::CallId& call_id,
                                          const domain::ParticipantId& participant_id) const;
    bool is_connected(const domain::CallId& call_id, const domain::ParticipantId& participant_id) const;

    // One JSON text message; false when the participant has no socket. TypeError
    // "payload must be a dictionary." for anything but an object, before the lookup.
    bool send_json(const domain::CallId& call_id, const domain::ParticipantId& participant_id, const Json& payload);
    // One binary message; false when the participant has no socket. ValueError
    // "audio_data cannot be empty." before the lookup.
    bool send_bytes(const domain::CallId& call_id, const domain::ParticipantId& participant_id,
                    std::string audio_data);
    // A JSON message and the binary frame that carries its audio, with nothing of anyone else's
    // between them; the checks of both of the above.
    bool send_json_then_bytes(const domain::CallId& call_id, const domain::ParticipantId& participant_id,
                              const Json& payload, std::string audio_data);

    std::size_t count() const;

private:
    mutable std::mutex mutex_;
    std::unordered_map<AudioConnectionKey, std::shared_ptr<WebSocketSession>, AudioConnectionKeyHash> sockets_;
};

}  // namespace quorvel::backend
