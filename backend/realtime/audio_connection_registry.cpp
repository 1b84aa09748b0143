/*
 * Maps a call and participant pair to a shared pointer to its WebSocket, with one mutex around
 * each access to the map. connect swaps a socket in and closes the one it displaces; disconnect
 * takes the entry out. The send methods check their arguments, copy the pointer out through get
 * and write after the lock is released, so a socket replaced in between may still receive that
 * message.
 */
#include "backend/realtime/audio_connection_registry.hpp"

#include <utility>

#include "common/errors.hpp"

namespace quorvel::backend {

namespace {

void check_payload(const Json& payload) {
    if (!payload.is_object()) throw TypeError("payload must be a dictionary.");
}

void check_audio(const std::string& audio_data) {
    if (audio_data.empty()) throw ValueError("audio_data cannot be empty.");
}

}  // namespace

AudioConnectionKey AudioConnectionRegistry::connect(const domain::CallId& call_id,
                                                    const domain::ParticipantId& participant_id,
                                                    std::shared_ptr<WebSocketSession> websocket) {
    if (!websocket) throw TypeError("websocket must be an instance of WebSocket.");
    AudioConnectionKey key{call_id, participant_id};
    std::shared_ptr<WebSocketSession> previous;
    {
        std::lock_guard lock(mutex_);
        // For a new key this creates a null slot, so `previous` stays null and nothing is closed.
        auto& slot = sockets_[key];
        previous = std::exchange(slot, websocket);
    }
    // Registering the same socket again must not close it.
    if (previous && previous != websocket) {
        try {
            previous->close(REPLACED_CLOSE_CODE, REPLACED_CLOSE_REASON);
        } catch (const std::exception&) {
            // The older socket may already be gone; the newer one is registered either way.
        }
    }
    return key;
}

bool AudioConnectionRegistry::disconnect(const AudioConnectionKey& key, const WebSocketSession* websocket) {
    std::lock_guard lock(mutex_);
    const auto it = sockets_.find(key);
    if (it == sockets_.end()) return false;
    // If B has replaced A, a call with A finds B here and leaves the entry; a null pointer removes
    // whichever is registered.
    if (websocket && it->second.get() != websocket) return false;
    sockets_.erase(it);
    return true;
}

std::shared_ptr<WebSocketSession> AudioConnectionRegistry::get(const domain::CallId& call_id,
                                                               const domain::ParticipantId& participant_id) const {
    std::lock_guard lock(mutex_);
    const auto it = sockets_.find(AudioConnectionKey{call_id, participant_id});
    // The copied shared pointer keeps the session alive for the caller even if its entry is
    // removed right afterwards.
    return it == sockets_.end() ? nullptr : it->second;
}

bool AudioConnectionRegistry::is_connected(const domain::CallId& call_id,
                                           const domain::ParticipantId& participant_id) const {
    // The answer can be outdated once the lock is gone, so the send methods do their own lookup.
    return get(call_id, participant_id) != nullptr;
}

bool AudioConnectionRegistry::send_json(const domain::CallId& call_id, const domain::ParticipantId& participant_id,
                                        const Json& payload) {
    check_payload(payload);
    const auto socket = get(call_id, participant_id);
    if (!socket) return false;
    // True means that this call returned, not that the peer received the message; an exception
    // from it reaches the caller.
    socket->send_text(payload.dump());
    return true;
}

bool AudioConnectionRegistry::send_bytes(const domain::CallId& call_id, const domain::ParticipantId& participant_id,
                                         std::string audio_data) {
    check_audio(audio_data);
    const auto socket = get(call_id, participant_id);
    if (!socket) return false;
    socket->send_binary(std::move(audio_data));
    return true;
}

bool AudioConnectionRegistry::send_json_then_bytes(const domain::CallId& call_id,
                                                   const domain::ParticipantId& participant_id, const Json& payload,
                                                   std::string audio_data) {
    check_payload(payload);
    check_audio(audio_data);
    const auto socket = get(call_id, participant_id);
    if (!socket) return false;
    // A single call, because another sender could get in between separate text and binary sends.
    socket->send_text_then_binary(payload.dump(), std::move(audio_data));
    return true;
}

std::size_t AudioConnectionRegistry::count() const {
    std::lock_guard lock(mutex_);
    // Even reading the size needs the lock while other threads may insert or erase.
    return sockets_.size();
}

}  // namespace quorvel::backend
