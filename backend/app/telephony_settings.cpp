#include "backend/app/telephony_settings.hpp"

#include <optional>

#include "backend/bootstrap/runtime_modes.hpp"
#include "common/env.hpp"
#include "common/errors.hpp"
#include "common/text.hpp"
#include "infrastructure/call/simulated_call_telephony_gateway.hpp"

namespace quorvel::backend {

namespace {

int port_bound(const char* name, const char* field, int fallback) {
    const long long bound = integer_setting(name, fallback, std::string(name) + " must be an integer.");
    if (bound < 1 || bound > 65535) throw ValueError(std::string(field) + " must be between 1 and 65535.");
    return static_cast<int>(bound);
}

}  // namespace

CallTelephonySettings CallTelephonySettings::from_environment() {
    CallTelephonySettings settings;
    settings.mode = call_telephony_mode_from(get_env("CALL_TELEPHONY_MODE"));
    if (settings.mode == "sip") {
        settings.sip = infrastructure::SocketCallTelephonyGatewayOptions::from_environment();
    } else {
        settings.simulated_answer_delay_seconds = number_setting(
            "CALL_SIMULATED_ANSWER_DELAY_SECONDS", 3.0, "CALL_SIMULATED_ANSWER_DELAY_SECONDS must be a number.");
    }
    return settings;
}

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
