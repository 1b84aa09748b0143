/*
 * Answers dials after a fixed wait and keeps the resulting dialogs in a map, with no network or
 * audio. dial() files a dialog under a fresh id and returns that id; the hang-up and the controls
 * find the dialog by it. A hang-up marks the entry as ended and leaves it in place, so an ended
 * call can still be told from an unknown one. mutex_ guards the map, while close() works through
 * closed_ alone and wakes the dials that wait.
 */
#include "infrastructure/call/simulated_call_telephony_gateway.hpp"

#include <chrono>
#include <cmath>

#include "common/errors.hpp"
#include "common/logger.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"

namespace quorvel::infrastructure {

namespace {

const Logger logger("[call-simulated]");

}  // namespace

SimulatedCallTelephonyGateway::SimulatedCallTelephonyGateway(double answer_delay_seconds)
    : answer_delay_seconds_(answer_delay_seconds) {
    // NaN would pass the comparison with zero, hence the test for a finite number. Zero is allowed
    // and means no wait.
    if (!std::isfinite(answer_delay_seconds) || answer_delay_seconds < 0) {
        throw ValueError("answer_delay_seconds must be a finite number of zero or more.");
    }
}

SimulatedCallTelephonyGateway::~SimulatedCallTelephonyGateway() { close(); }

application::CallDialResult SimulatedCallTelephonyGateway::dial(const application::CallDialRequest& request) {
    if (closed_.is_set()) throw StateError("The call telephony gateway is closed.");
    ++dials_waiting_;
    // The wait holds no lock, so several dials can wait at once. The counter goes down before the
    // result is judged, which keeps it balanced when the dial throws.
    const bool closed = closed_.wait_for(std::chrono::duration<double>(answer_delay_seconds_));
    --dials_waiting_;
    if (closed) {
        throw StateError("The call telephony gateway was closed before the call was answered.");
    }
    const std::string id = "simulated-" + Uuid::random_v4().hex();
    {
        std::lock_guard lock(mutex_);
        dialogs_[id].remote_number = request.remote_number();
    }
    logger.info("answered call=" + id + " remote=" + request.remote_number());
    return application::CallDialResult(id, 200, "OK");
}

application::CallHangupResult SimulatedCallTelephonyGateway::hangup(const std::string& transport_call_id) {
    std::lock_guard lock(mutex_);
    auto it = dialogs_.find(transport_call_id);
    if (it == dialogs_.end()) throw NotFoundError("Unknown call: " + text::quoted(transport_call_id) + ".");
    // Repeating a hang-up succeeds with 200; NotFoundError is kept for an id that was never
    // dialled.
    if (it->second.ended) return application::CallHangupResult(transport_call_id, 200, "Simulated call already ended");
    it->second.ended = true;
    return application::CallHangupResult(transport_call_id, 200, "Simulated hangup");
}

void SimulatedCallTelephonyGateway::close() { closed_.set(); }

// The caller holds mutex_ and keeps it while using the returned reference, which points into the
// map.
SimulatedCallTelephonyGateway::DialogState& SimulatedCallTelephonyGateway::live_dialog_locked(
    const std::string& transport_call_id) {
    auto it = dialogs_.find(transport_call_id);
    if (it == dialogs_.end()) throw NotFoundError("Unknown call: " + text::quoted(transport_call_id) + ".");
    if (it->second.ended) throw NotFoundError("Call has ended: " + text::quoted(transport_call_id) + ".");
    return it->second;
}

void SimulatedCallTelephonyGateway::set_held(const std::string& transport_call_id, bool held) {
    std::lock_guard lock(mutex_);
    live_dialog_locked(transport_call_id).held = held;
}

void SimulatedCallTelephonyGateway::set_muted(const std::string& transport_call_id, bool muted) {
    std::lock_guard lock(mutex_);
    live_dialog_locked(transport_call_id).muted = muted;
}

void SimulatedCallTelephonyGateway::send_dtmf(const std::string& transport_call_id, std::string_view digit) {
    const std::string normalised = text::upper(text::strip(digit));
    // One character must remain after trimming: " a " becomes "A" and is accepted, while "12" is
    // refused for its length.
    if (normalised.size() != 1 || std::string_view("0123456789*#ABCD").find(normalised[0]) == std::string_view::npos) {
        throw ValueError("Unsupported DTMF digit.");
    }
    std::lock_guard lock(mutex_);
    live_dialog_locked(transport_call_id).digits += normalised;
}

// Returns a copy taken under the lock, and works for an ended dialog too.
SimulatedCallTelephonyGateway::DialogState SimulatedCallTelephonyGateway::dialog(
    const std::string& transport_call_id) const {
    std::lock_guard lock(mutex_);
    auto it = dialogs_.find(transport_call_id);
    if (it == dialogs_.end()) throw NotFoundError("Unknown call: " + text::quoted(transport_call_id) + ".");
    return it->second;
}

}  // namespace quorvel::infrastructure
