/*
 * Turns lifecycle commands into session transitions, adding tolerance of repeats and messages that
 * fit the command. Each command takes the session's hold before it reads the state, so the state
 * it tests is still the state when the transition runs. The session repeats its own checks and
 * sets the times.
 */
#include "domain/call/call_service.hpp"

#include "common/errors.hpp"

namespace quorvel::domain {

CallService::CallService(std::shared_ptr<CallSession> call_session) : call_session_(std::move(call_session)) {
    if (!call_session_) throw TypeError("call_session must be an instance of CallSession.");
}

void CallService::start() {
    auto hold = call_session_->hold();
    CallState state = call_session_->state();
    if (state.is_active()) return;
    if (state.is_terminal()) throw StateError("Finished call cannot be started.");
    if (!state.is_created()) throw StateError("Only a created call can be started.");
    // The session accepts these steps only in this order, since each one requires the state the
    // previous one left.
    call_session_->start_connecting();
    call_session_->mark_connected();
    call_session_->activate();
}

void CallService::pause() {
    auto hold = call_session_->hold();
    CallState state = call_session_->state();
    if (state.is_paused()) return;
    if (state.is_terminal()) throw StateError("Finished call cannot be paused.");
    if (!state.is_active()) throw StateError("Only an active call can be paused.");
    call_session_->pause();
}

void CallService::resume() {
    auto hold = call_session_->hold();
    CallState state = call_session_->state();
    if (state.is_active()) return;
    if (state.is_terminal()) throw StateError("Finished call cannot be resumed.");
    if (!state.is_paused()) throw StateError("Only a paused call can be resumed.");
    call_session_->activate();
}

void CallService::complete() {
    auto hold = call_session_->hold();
    CallState state = call_session_->state();
    if (state.is_completed()) return;
    if (state.is_failed()) throw StateError("Failed call cannot be completed.");
    // Every unfinished state is accepted, so a call that was never started can be completed.
    call_session_->complete();
}

void CallService::fail(std::string_view reason) {
    auto hold = call_session_->hold();
    CallState state = call_session_->state();
    // Returning here means a blank reason is no error for a call that has already failed, whereas
    // the session would reject it.
    if (state.is_failed()) return;
    if (state.is_completed()) throw StateError("Completed call cannot be failed.");
    call_session_->fail(reason);
}

}  // namespace quorvel::domain
