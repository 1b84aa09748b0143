#pragma once

#include <memory>

#include "application/call/audio_turn_route.hpp"
#include "application/call/incoming_audio_turn.hpp"
#include "domain/call/call_session.hpp"

namespace quorvel::application {

// Routes a turn of one call: the real speaker, their language, the recipients and their languages.
class AudioTurnRoutingService {
public:
    // A null call session is a TypeError.
    explicit AudioTurnRoutingService(std::shared_ptr<domain::CallSession> call_session);

    const std::shared_ptr<domain::CallSession>& call_session() const { return call_session_; }

    // The call must be active and the speaker registered and able to send audio (the call's and
    // the participants' errors pass unchanged). A route without recipients is not an error here.
    AudioTurnRoute resolve(const IncomingAudioTurn& audio_turn) const;

private:
    std::shared_ptr<domain::CallSession> call_session_;
};

}  // namespace quorvel::application
