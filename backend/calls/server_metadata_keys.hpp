#pragma once

#include <string_view>

namespace quorvel::backend {

// The keys of a call's metadata that the server itself writes: the participants of a phone call,
// its media, its hang-up and bridge states, the live transcript and its metrics. Clients must not
// pre-fill them: a forged "transcript" or "sip_ai_bridge" would read as the server's own word.
inline bool is_server_metadata_key(std::string_view key) {
    constexpr std::string_view exact[] = {
        "operator_participant_id", "client_participant_id", "local_media_host", "local_media_port",
        "media_held", "microphone_muted", "live_translation", "transcript", "realtime_metrics",
        "translation_pipeline", "reconciled_after_backend_restart", "telephony_hangup_error",
        "stt_latency_ms", "translation_latency_ms", "tts_latency_ms", "end_to_end_latency_ms",
    };
    // Families the server adds keys to as it grows: every key that begins so is its own.
    constexpr std::string_view families[] = {"sip_ai_bridge", "remote_hangup"};
    for (const auto name : exact) {
        if (key == name) return true;
    }
    for (const auto family : families) {
        if (key.substr(0, family.size()) == family) return true;
    }
    return false;
}

}  // namespace quorvel::backend
