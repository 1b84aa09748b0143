/*
 * Turns environment variables into the limits, transport settings and media settings that the
 * telephony parts are built from. Each reader starts from a default-made struct, fills it and
 * throws ValueError at the first value it refuses, so a caller gets a fully checked struct or
 * none. Two local helpers do the integer reading and range checks for ports and counts.
 * CallTelephonySettings goes one step further: the mode it has read decides which other variables
 * are read and later which gateway create_gateway makes.
 */
#include "backend/app/telephony_settings.hpp"

#include <algorithm>
#include <optional>

#include "backend/bootstrap/runtime_modes.hpp"
#include "common/env.hpp"
#include "common/errors.hpp"
#include "common/text.hpp"
#include "infrastructure/call/simulated_call_telephony_gateway.hpp"

namespace quorvel::backend {

namespace {

// Unreadable text is reported under the variable's name, a number out of range under the field's
// name. The range is checked on the wide type before the cast, as 4294987296 would otherwise
// narrow to 20000 in a 32-bit int.
int port_bound(const char* name, const char* field, int fallback) {
    const long long bound = integer_setting(name, fallback, std::string(name) + " must be an integer.");
    if (bound < 1 || bound > 65535) throw ValueError(std::string(field) + " must be between 1 and 65535.");
    return static_cast<int>(bound);
}

// A count of at least 1 (at most a million, so that a typo cannot lift a share in effect).
std::size_t count_setting(const char* name, long long fallback) {
    const long long value = integer_setting(name, fallback, std::string(name) + " must be an integer.",
                                            {.saturate_whole_numbers = true});
    if (value < 1 || value > 1000000) throw ValueError(std::string(name) + " must be between 1 and 1000000.");
    return static_cast<std::size_t>(value);
}

}  // namespace

CallLimits call_limits_from_environment() {
    CallLimits limits;
    limits.max_live_calls_per_company = count_setting("CALL_MAX_CONCURRENT_PER_COMPANY", 100);
    limits.max_live_legacy_calls_per_company = count_setting("CALL_MAX_LEGACY_CALLS_PER_COMPANY", 20);
    limits.max_audio_connections_per_company = count_setting("AUDIO_WS_MAX_CONNECTIONS_PER_COMPANY", 200);
    limits.media_port_share_per_company = number_setting(
        "CALL_RTP_PORT_SHARE_PER_COMPANY", 0.5, "CALL_RTP_PORT_SHARE_PER_COMPANY must be a number.");
    // Written as a negated condition so that NaN, for which both comparisons are false, is refused
    // too. 0 is refused and 1 is accepted.
    if (!(limits.media_port_share_per_company > 0.0 && limits.media_port_share_per_company <= 1.0)) {
        throw ValueError("CALL_RTP_PORT_SHARE_PER_COMPANY must be above 0 and at most 1.");
    }
    const long long grace = integer_setting("CALL_FINISHED_GRACE_SECONDS", 300,
                                            "CALL_FINISHED_GRACE_SECONDS must be an integer.",
                                            {.saturate_whole_numbers = true});
    // Zero is allowed here, unlike for the idle time below, which must be at least one second.
    if (grace < 0 || grace > 86400) throw ValueError("CALL_FINISHED_GRACE_SECONDS must be between 0 and 86400.");
    limits.finished_call_grace = std::chrono::seconds(grace);
    const long long idle = integer_setting("CALL_LEGACY_CALL_IDLE_SECONDS", 3600,
                                           "CALL_LEGACY_CALL_IDLE_SECONDS must be an integer.",
                                           {.saturate_whole_numbers = true});
    if (idle < 1 || idle > 604800) throw ValueError("CALL_LEGACY_CALL_IDLE_SECONDS must be between 1 and 604800.");
    limits.legacy_call_idle = std::chrono::seconds(idle);
    // A large value is capped, not refused: 5000 becomes 3600, while 0 or anything above a million
    // still throws in count_setting.
    limits.retry_after_seconds = static_cast<int>(
        std::min<std::size_t>(count_setting("CALL_LIMIT_RETRY_AFTER_SECONDS", 30), 3600));
    return limits;
}

CallTelephonySettings CallTelephonySettings::from_environment() {
    CallTelephonySettings settings;
    // The mode comes back as exactly "sip" or "simulated", whatever spelling was set, so the
    // comparisons here and in create_gateway need no further variants.
    settings.mode = call_telephony_mode_from(get_env("CALL_TELEPHONY_MODE"));
    settings.dial_threads = count_setting("CALL_DIAL_THREADS", 32);
    // A tighter bound than the helper's own: 2000 passes count_setting and is refused here.
    if (settings.dial_threads > 1024) throw ValueError("CALL_DIAL_THREADS must be between 1 and 1024.");
    if (settings.mode == "sip") {
        settings.sip = infrastructure::SocketCallTelephonyGatewayOptions::from_environment();
    } else {
        settings.simulated_answer_delay_seconds = number_setting(
            "CALL_SIMULATED_ANSWER_DELAY_SECONDS", 3.0, "CALL_SIMULATED_ANSWER_DELAY_SECONDS must be a number.");
    }
    return settings;
}

// Each call makes a new gateway, so the caller has to keep and share the one it gets. Any mode but
// "sip", the empty one of a default-made struct included, gives the simulated gateway.
std::shared_ptr<application::CallTelephonyGateway> CallTelephonySettings::create_gateway() const {
    if (mode == "sip") return std::make_shared<infrastructure::SocketCallTelephonyGateway>(sip);
    return std::make_shared<infrastructure::SimulatedCallTelephonyGateway>(simulated_answer_delay_seconds);
}

CallMediaSettings CallMediaSettings::from_environment() {
    CallMediaSettings settings;
    settings.local_media_host = text::strip(get_env_or("CALL_RTP_ADVERTISE_HOST", "127.0.0.1"));
    if (settings.local_media_host.empty()) throw ValueError("local_media_host cannot be empty.");
    settings.media_port_min = port_bound("CALL_RTP_PORT_MIN", "media_port_min", 20000);
    settings.media_port_max = port_bound("CALL_RTP_PORT_MAX", "media_port_max", 30000);
    // Equal bounds pass this check; only a reversed range such as 30000 to 20000 is refused.
    if (settings.media_port_min > settings.media_port_max) {
        throw ValueError("media_port_min cannot be greater than media_port_max.");
    }
    return settings;
}

std::string invitation_registration_url_from_environment() {
    const std::string url = text::strip(get_env_or("INVITATION_REGISTRATION_URL", "http://127.0.0.1:8000/register"));
    if (url.empty()) throw ValueError("INVITATION_REGISTRATION_URL cannot be empty.");
    return url;
}

}  // namespace quorvel::backend
