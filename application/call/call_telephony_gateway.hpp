#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "application/call/call_dial_request.hpp"
#include "application/call/call_dial_result.hpp"
#include "application/call/call_hangup_result.hpp"
#include "application/call/sip_media_session_port.hpp"

namespace quorvel::application {

// The port to the real telephone transport of a call. One gateway serves every call of the
// server: dial runs on the threads of a bounded dial pool, several at a time, and the other operations
// arrive from request threads and hang-up watchers, for different dialogs and for the same one.
class CallTelephonyGateway {
public:
    virtual ~CallTelephonyGateway() = default;

    // Returns once the far end has answered and the answer has been acknowledged. Every failure is
    // an error with a non-empty message: the caller stores it as the call's failure reason.
    virtual CallDialResult dial(const CallDialRequest& request) = 0;

    // Ends the dialog with BYE. May be called again for a dialog that has already ended: when the
    // far end ended it, the result's is_remote_hangup() is true; when it was ended here, the result
    // carries another reason or a NotFoundError is raised. An unknown id is a NotFoundError.
    virtual CallHangupResult hangup(const std::string& transport_call_id) = 0;

    // Releases the transport's resources; called once when the server stops.
    virtual void close() {}
};

// Optional capabilities. A gateway that offers one derives from it as well; the caller looks it up
// with offered_capability and carries on without it when it is missing.

// Without it no phone bridge and no remote hang-up watcher run: the call ends only when the operator
// ends it.
class CallMediaSessionSource {
public:
    virtual ~CallMediaSessionSource() = default;
    // The live media session while the dialog lasts; a NotFoundError once its media has gone (after
    // the far end's BYE or a local hang-up); a StateError means "ask again later".
    virtual std::shared_ptr<SipMediaSessionPort> get_media_session(const std::string& transport_call_id) = 0;
};

// A gateway that can tell when the far end has ended a call (its BYE, or the loss of the
// connection that carried the call). With it the end of a call is an event; without it the caller
// looks for the call's media from time to time.
class CallRemoteHangupNotifier {
public:
    virtual ~CallRemoteHangupNotifier() = default;
    // `listener` runs once when the far end has ended the call, or at once (on the caller's thread)
    // when it has already; never for a call ended here. It runs on the gateway's signalling loop and
    // must return at once: blocking work belongs elsewhere. A later listener replaces an earlier
    // one. An unknown id is a NotFoundError.
    virtual void on_remote_hangup(const std::string& transport_call_id, std::function<void()> listener) = 0;
};

class CallHoldControl {
public:
    virtual ~CallHoldControl() = default;
    // Freezes the call's media, or lets it flow again on the same RTP socket, without ending the
    // dialog or the phone bridge. A repeated value does no harm; an ended dialog may raise.
    virtual void set_held(const std::string& transport_call_id, bool held) = 0;
};

class CallMuteControl {
public:
    virtual ~CallMuteControl() = default;
    // Switches the operator's microphone on that call off or on.
    virtual void set_muted(const std::string& transport_call_id, bool muted) = 0;
};

class CallDtmfSender {
public:
    virtual ~CallDtmfSender() = default;
    // One digit of "0123456789*#ABCD", upper case.
    virtual void send_dtmf(const std::string& transport_call_id, std::string_view digit) = 0;
};

// The capability if the gateway offers it, else null.
template <class Capability>
Capability* offered_capability(CallTelephonyGateway& gateway) {
    return dynamic_cast<Capability*>(&gateway);
}

}  // namespace quorvel::application
