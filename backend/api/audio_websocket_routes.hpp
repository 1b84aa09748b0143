#pragma once

#include <chrono>
#include <memory>

#include "backend/api/access_guards.hpp"
#include "backend/calls/call_application_service.hpp"
#include "backend/http/router.hpp"
#include "backend/realtime/audio_connection_registry.hpp"
#include "backend/realtime/audio_turn_processing.hpp"
#include "domain/call/call_manager.hpp"

namespace quorvel::backend {

struct AudioWebSocketRouterOptions {
    // The classic processors of the server's calls, carrying the engine settings that decide whether
    // turns can be transcribed, translated and spoken at all; null: one without settings.
    std::shared_ptr<AudioTurnProcessorRegistry> processor_registry;
    // How long a connection to a phone call whose bridge is still starting waits for it (the bridge's
    // own start limit).
    std::chrono::milliseconds bridge_start_patience{15000};
    // How long the end of a realtime turn waits for its outstanding transcription windows before it
    // falls back to transcribing the turn file.
    std::chrono::milliseconds realtime_flush_timeout{20000};
};

// The audio WebSocket of call participants: WS /ws/calls/{call_id}/participants/{participant_id}/audio.
// A connection is admitted only for an account that may read the call over REST, for a participant
// of that active call who may speak; a refusal is sent on the accepted socket as an "error" message
// and a close code. An admitted connection replaces the participant's earlier one. On a phone call
// the operator's connection carries the microphone into the call's bridge and the client's carries
// the bridge's translated speech out.
Router create_audio_websocket_router(std::shared_ptr<AudioConnectionRegistry> connection_registry,
                                     std::shared_ptr<domain::CallManager> call_manager,
                                     CurrentAccountDependency get_current_account,
                                     CurrentAccountDependency require_company_account,
                                     std::shared_ptr<CallApplicationService> call_application_service = nullptr,
                                     AudioWebSocketRouterOptions options = {});

}  // namespace quorvel::backend
