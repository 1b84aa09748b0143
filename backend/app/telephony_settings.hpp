#pragma once

#include <memory>
#include <string>

#include "application/call/call_telephony_gateway.hpp"
#include "backend/calls/call_application_service.hpp"
#include "infrastructure/call/socket_call_telephony_gateway.hpp"

namespace quorvel::backend {

// The call telephony transport the environment asks for. Only the chosen mode's own variables are
// read, so a malformed variable of the other mode does not matter.
struct CallTelephonySettings {
    std::string mode;  // "sip" or "simulated"
    // "sip": the SIP call gateway's own settings (SIP_CALL_TIMEOUT_SECONDS, SIP_CALL_LOCAL_AUDIO, ...).
    infrastructure::SocketCallTelephonyGatewayOptions sip;
    // "simulated": CALL_SIMULATED_ANSWER_DELAY_SECONDS (default 3).
    double simulated_answer_delay_seconds = 3.0;
    // CALL_DIAL_THREADS (32, 1 to 1024): dials under way at once; more wait in order.
    std::size_t dial_threads = 32;

    // CALL_TELEPHONY_MODE (default "sip"); ValueError for an unknown mode or a malformed number.
    static CallTelephonySettings from_environment();

    // The one gateway that serves every call of the process.
    std::shared_ptr<application::CallTelephonyGateway> create_gateway() const;
};

// Where the media of outbound calls is received: the address offered to the phone party and the
// range from which each call's even RTP port is drawn.
struct CallMediaSettings {
    std::string local_media_host = "127.0.0.1";
    int media_port_min = 20000;
    int media_port_max = 30000;

    // CALL_RTP_ADVERTISE_HOST, CALL_RTP_PORT_MIN, CALL_RTP_PORT_MAX; ValueError for a blank host, a
    // bound that is no integer or lies outside 1 to 65535, or a lower bound above the upper.
    static CallMediaSettings from_environment();
};

// What each company may hold at once: CALL_MAX_CONCURRENT_PER_COMPANY (100),
// CALL_MAX_LEGACY_CALLS_PER_COMPANY (20), AUDIO_WS_MAX_CONNECTIONS_PER_COMPANY (200),
// CALL_RTP_PORT_SHARE_PER_COMPANY (0.5),
// CALL_FINISHED_GRACE_SECONDS (300) and CALL_LIMIT_RETRY_AFTER_SECONDS (30). ValueError naming the
// variable for a value that is no number or lies outside its range.
CallLimits call_limits_from_environment();

// INVITATION_REGISTRATION_URL, trimmed (default the loopback registration page on port 8000);
// ValueError "INVITATION_REGISTRATION_URL cannot be empty." for a blank value.
std::string invitation_registration_url_from_environment();

}  // namespace quorvel::backend
