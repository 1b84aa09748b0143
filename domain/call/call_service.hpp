#pragma once

#include <memory>
#include <string_view>

#include "domain/call/call_session.hpp"

namespace quorvel::domain {

// The lifecycle commands over one call, tolerant of repeats: starting an active call, pausing a
// paused one or completing a completed one does nothing. Each command runs as one step for the
// other threads that share the session.
class CallService {
public:
    explicit CallService(std::shared_ptr<CallSession> call_session);

    const std::shared_ptr<CallSession>& call_session() const noexcept { return call_session_; }

    CallState state() const { return call_session_->state(); }
    bool is_active() const { return call_session_->is_active(); }
    bool is_paused() const { return call_session_->is_paused(); }
    bool is_finished() const { return call_session_->is_finished(); }

    // From created: connecting, connected and active in turn, each with its own reading of the clock.
    void start();
    void pause();
    void resume();
    void complete();
    // A failed call stays as it is, whatever the reason.
    void fail(std::string_view reason);
    void ensure_active() const { call_session_->ensure_active(); }

private:
    std::shared_ptr<CallSession> call_session_;
};

using CallServicePtr = std::shared_ptr<CallService>;

}  // namespace quorvel::domain
