/*
 * Folds the accepted spellings of the telephony mode into the two names that CallTelephonySettings
 * branches on: " Real " gives "sip" and "SIM" gives "simulated".
 */
#include "backend/bootstrap/runtime_modes.hpp"

#include "common/errors.hpp"
#include "common/text.hpp"

namespace quorvel::backend {

std::string call_telephony_mode_from(const std::optional<std::string>& value) {
    const std::string mode = text::lower(text::strip(value.value_or("sip")));
    if (mode == "sip" || mode == "real" || mode == "socket") return "sip";
    if (mode == "simulated" || mode == "simulation" || mode == "sim" || mode == "test") return "simulated";
    throw ValueError("CALL_TELEPHONY_MODE must be 'sip' or 'simulated'.");
}

}  // namespace quorvel::backend
