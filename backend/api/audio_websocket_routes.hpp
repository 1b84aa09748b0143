#pragma once

#include <chrono>
#include <memory>

#include "backend/api/access_guards.hpp"
#include "backend/calls/call_application_service.hpp"
#include "backend/http/router.hpp"
#include "backend/realtime/audio_connection_registry.hpp"
#include "backend/realtime/audio_turn_processing.hpp"
#include "backend/realtime/real_time_pacer.hpp"
#include "common/clock.hpp"
#include "domain/call/call_manager.hpp"

namespace quorvel::backend {

struct AudioWebSocketRouterOptions {
    // The classic processors of the server's calls, carrying the engine settings that decide whether
    // turns can be transcribed, translated and spoken at all; null: one without settings.
    std::shared_ptr<AudioTurnProcessorRegistry> processor_registry;
    // How long a connection to a phone call whose bridge is still starting waits for it (the bridge's
    // own start limit).
    std::chrono::milliseconds bridge_start_patience{15000};
    // How often a connection waiting for a starting bridge looks at it again.
    std::chrono::milliseconds bridge_poll_interval{25};
    // How long the end of a realtime turn waits for its outstanding transcription windows before it
    // falls back to transcribing the turn file.
    std::chrono::milliseconds realtime_flush_timeout{20000};
    // Threads that wait for the turns' blocking work (snapshots, transcription, translation and speech
    // requests, finished turns), apart from the server's request workers.
    std::size_t turn_workers = 48;
    // Whether the account a connection was admitted for still stands (not archived, suspended or
    // changed); asked again at this interval while the connection is open. Null: asked never.
    AccountStandingCheck account_standing;
    std::chrono::milliseconds account_check_interval{500};
    // Translated speech for the desktop that has waited longer than this when its turn to be sent
    // comes is dropped; the kernel's send buffer of such a socket is kept to about this size.
    std::chrono::milliseconds playback_max_age{500};
    std::size_t playback_send_buffer_bytes = 16384;
    // How fast an operator's microphone may run ahead of real time on a phone call, and the clock
    // that measures it (null: the steady clock).
    RealTimePacing operator_audio_pacing;
    const MonotonicClock* clock = nullptr;
};

// The audio WebSocket of call participants: WS /ws/calls/{call_id}/participants/{participant_id}/audio.
// A connection is admitted only for an account that may read the call over REST, for a participant
// of that active call who may speak; a refusal is sent on the accepted socket as an "error" message
// and a close code. An admitted connection replaces the participant's earlier one. On a phone call
// the operator's connection carries the microphone into the call's bridge and the client's carries
// the bridge's translated speech out. A call that finishes or leaves the live registry closes its
// connections (4009 or 4004), and an account that no longer stands loses its connections (4003).
Router create_audio_websocket_router(std::shared_ptr<AudioConnectionRegistry> connection_registry,
                                     std::shared_ptr<domain::CallManager> call_manager,
                                     CurrentAccountDependency get_current_account,
                                     CurrentAccountDependency require_company_account,
                                     std::shared_ptr<CallApplicationService> call_application_service = nullptr,
                                     AudioWebSocketRouterOptions options = {});

}  // namespace quorvel::backend
