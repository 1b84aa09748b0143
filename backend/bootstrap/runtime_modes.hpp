#pragma once

#include <optional>
#include <string>

namespace quorvel::backend {

// The call telephony mode of CALL_TELEPHONY_MODE's value (absent: "sip"), trimmed and lower-cased:
// "sip" for "sip", "real" and "socket"; "simulated" for "simulated", "simulation", "sim" and "test".
// Anything else, a blank value included, is a ValueError.
std::string call_telephony_mode_from(const std::optional<std::string>& value);

}  // namespace quorvel::backend
