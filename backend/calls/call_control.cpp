/*
 * Carries out the controls on live calls (hold, microphone, DTMF, completing, failing) and ends a
 * phone call whose far end has hung up. A control finds the live call, obtains the gateway
 * capability it needs, lets the gateway act first and then records the change on the call, so the
 * record does not run ahead of the media. Hang-up watching starts in watch_remote_hangup and takes
 * one of two routes: a notice from the gateway, or a timer that keeps looking for the call's
 * media. Both routes meet in end_after_remote_hangup, which runs on the hang-up pool. Callbacks
 * that wait hold the shared State weakly, so a pending notice or timer does not keep it alive.
 */
#include <chrono>
#include <exception>
#include <string>
#include <utility>

#include "backend/calls/call_application_service.hpp"
#include <boost/asio/steady_timer.hpp>

#include "backend/calls/call_service_state.hpp"
#include "common/errors.hpp"
#include "common/logger.hpp"
#include "common/text.hpp"
#include "infrastructure/net/event_loop_pool.hpp"

namespace quorvel::backend {

namespace {

using domain::CallSession;

constexpr const char* NO_TRANSPORT = "Call does not have an active telephony transport.";

// Owns a share of the gateway, so the gateway stays alive while a control uses a capability
// obtained from it.
struct Transport {
    std::shared_ptr<application::CallTelephonyGateway> gateway;
    std::string transport_call_id;
};

// Gives one refusal for two cases: telephony was not configured, or the call has no transport id,
// as with a call made without telephony.
Transport live_transport(const CallApplicationService::State& state, const CallSession& call) {
    const auto telephony = state.telephony();
    const auto transport_call_id = call.transport_call_id();
    if (!telephony || !transport_call_id) throw CallOperationError(NO_TRANSPORT);
    return Transport{telephony->config.gateway, *transport_call_id};
}

// Turns a missing optional capability into a CallOperationError carrying the caller's text. The
// caller keeps the transport for as long as it uses the returned reference.
template <class Capability>
Capability& required_capability(const Transport& transport, const char* missing) {
    auto* capability = application::offered_capability<Capability>(*transport.gateway);
    if (!capability) throw CallOperationError(missing);
    return *capability;
}

// Holds or releases a phone call's media; the hold is undone when the state change that follows
// is refused.
CallDto change_hold(CallApplicationService::State& state, const domain::CallIdValue& call_id, bool held,
                    const char* refusal) {
    const auto [call, service] = state.find_live(call_id);
    // Filled once the gateway has accepted the switch. It stays empty for a call without telephony
    // or when the gateway itself refused, and undo then does nothing.
    std::optional<Transport> switched;
    // Puts the media back with the opposite value: a pause that set held to true is undone with
    // false. Errors here are swallowed so that the caller still sees the refusal that led to the
    // undo.
    const auto undo = [&] {
        if (!switched) return;
        try {
            application::offered_capability<application::CallHoldControl>(*switched->gateway)
                ->set_held(switched->transport_call_id, !held);
        } catch (const std::exception&) {
        }
    };
    try {
        // A call without telephony has no media to hold, so it goes straight to the state change.
        if (call->is_telephone_call()) {
            const Transport transport = live_transport(state, *call);
            auto& hold = required_capability<application::CallHoldControl>(
                transport, "Telephony gateway does not support media hold.");
            try {
                hold.set_held(transport.transport_call_id, held);
            } catch (const std::exception& e) {
                throw CallOperationError(std::string("Media hold state could not be changed: ") + e.what());
            }
            switched = transport;
        }
        // The state change comes after the media switch because it may be refused, and by then
        // switched holds what undo needs.
        if (held) {
            service->pause();
        } else {
            service->resume();
        }
    } catch (const CallOperationError&) {
        // Errors that are already CallOperationErrors keep their own text, such as the one about
        // missing media hold support. The general handler below puts the refusal in front, giving
        // "Call could not be paused: " and the cause.
        undo();
        throw;
    } catch (const std::exception& e) {
        undo();
        throw CallOperationError(std::string(refusal) + e.what());
    }
    // Set after both the media and the state have changed, so a refused pause or resume leaves the
    // earlier flag in place.
    call->set_metadata("media_held", held);
    state.persist(*call);
    return state.dto(*call);
}

// Unlike hold, this changes no call state: the gateway switches the microphone and the call merely
// notes it in its metadata. Because nothing after the gateway step is expected to refuse, there is
// no undo.
CallDto change_microphone(CallApplicationService::State& state, const domain::CallIdValue& call_id, bool muted) {
    const auto call = state.find_live(call_id).first;
    // Checked before the transport is looked up, so a paused or finished call gets this message
    // rather than one about its transport.
    if (!call->is_active()) throw CallOperationError("Microphone can only be changed for an active call.");
    const Transport transport = live_transport(state, *call);
    auto& mute = required_capability<application::CallMuteControl>(
        transport, "Telephony gateway does not support microphone mute.");
    try {
        mute.set_muted(transport.transport_call_id, muted);
    } catch (const std::exception& e) {
        throw CallOperationError(std::string("Microphone state could not be changed: ") + e.what());
    }
    call->set_metadata("microphone_muted", muted);
    state.persist(*call);
    return state.dto(*call);
}

// Answers the one-character form sent to the gateway. " b " is stripped and raised to "B"; "12"
// fails on its length, and "e" fails because it lies outside a to d and is not in the accepted
// set.
std::string dtmf_digit(std::string_view digit) {
    std::string checked = text::strip(digit);
    if (checked.size() != 1) throw CallOperationError("Unsupported DTMF digit.");
    char c = checked.front();
    if (c >= 'a' && c <= 'd') c = static_cast<char>(c - 'a' + 'A');
    if (std::string_view("0123456789*#ABCD").find(c) == std::string_view::npos) {
        throw CallOperationError("Unsupported DTMF digit.");
    }
    return std::string(1, c);
}

}  // namespace

CallDto CallApplicationService::pause_call(const domain::CallIdValue& call_id) {
    return change_hold(*state_, call_id, true, "Call could not be paused: ");
}

CallDto CallApplicationService::resume_call(const domain::CallIdValue& call_id) {
    return change_hold(*state_, call_id, false, "Call could not be resumed: ");
}

CallDto CallApplicationService::mute_call(const domain::CallIdValue& call_id) {
    return change_microphone(*state_, call_id, true);
}

CallDto CallApplicationService::unmute_call(const domain::CallIdValue& call_id) {
    return change_microphone(*state_, call_id, false);
}

// The digit is checked before the gateway is involved. Sending a tone changes nothing on the call,
// so nothing is persisted here, unlike in the other controls.
CallDto CallApplicationService::send_dtmf(const domain::CallIdValue& call_id, std::string_view digit) {
    const auto call = state_->find_live(call_id).first;
    if (!call->is_active()) throw CallOperationError("DTMF can only be sent during an active call.");
    const std::string checked = dtmf_digit(digit);
    const Transport transport = live_transport(*state_, *call);
    auto& sender =
        required_capability<application::CallDtmfSender>(transport, "Telephony gateway does not support DTMF.");
    try {
        sender.send_dtmf(transport.transport_call_id, checked);
    } catch (const std::exception& e) {
        throw CallOperationError(std::string("DTMF could not be sent: ") + e.what());
    }
    return state_->dto(*call);
}

CallDto CallApplicationService::complete_call(const domain::CallIdValue& call_id) {
    const auto [call, service] = state_->find_live(call_id);
    // The release comes before the state change and stands outside the try block, so an error from
    // it reaches the caller without the "could not be completed" prefix.
    state_->release_phone_call(*call);
    try {
        service->complete();
    } catch (const std::exception& e) {
        throw CallOperationError(std::string("Call could not be completed: ") + e.what());
    }
    state_->persist(*call);
    return state_->dto(*call);
}

CallDto CallApplicationService::fail_call(const domain::CallIdValue& call_id, std::string_view reason) {
    // The reason is checked before the call is looked up: a blank reason is a ValueError even when
    // the id is unknown, and no call has been touched by then.
    const std::string checked = text::strip(reason);
    if (checked.empty()) throw ValueError("reason cannot be empty.");
    const auto [call, service] = state_->find_live(call_id);
    state_->release_phone_call(*call);
    try {
        service->fail(checked);
    } catch (const std::exception& e) {
        throw CallOperationError(std::string("Call could not be failed: ") + e.what());
    }
    state_->persist(*call);
    return state_->dto(*call);
}

// Chooses how the far end's hang-up is learnt. A gateway that offers no media sessions, or a blank
// transport id, gets no watching at all. Once a notice is registered the function returns, so the
// timer does not run beside it.
void CallApplicationService::State::watch_remote_hangup(const LiveCall& live, const std::string& transport_call_id) {
    const auto config = telephony();
    auto& gateway = *config->config.gateway;
    if (!application::offered_capability<application::CallMediaSessionSource>(gateway) ||
        text::is_blank(transport_call_id)) {
        return;
    }
    if (auto* notifier = application::offered_capability<application::CallRemoteHangupNotifier>(gateway)) {
        try {
            // Runs on the gateway's signalling loop: the call's end is handed to the hang-up pool.
            notifier->on_remote_hangup(transport_call_id, [weak = weak_from_this(), live, transport_call_id] {
                const auto state = weak.lock();
                if (!state) return;
                state->telephony()->remote_hangups->submit(
                    [state, live, transport_call_id] { state->end_after_remote_hangup(live, transport_call_id); });
            });
            return;
        } catch (const NotFoundError&) {
            return;  // already released here: nobody else is to end it
        } catch (const std::exception& e) {
            // Registering failed for some reason other than an unknown transport id. The error is
            // noted on the call and the timer route below takes over.
            live.first->set_metadata("remote_hangup_watcher_error", e.what());
        }
    }
    look_for_media_later(live, transport_call_id);
}

// Arms a single wait, not a repeating timer. look_for_media arms the next one after its own look
// is done, so the looks for one call follow each other and do not overlap, however slow the
// gateway is.
void CallApplicationService::State::look_for_media_later(const LiveCall& live, const std::string& transport_call_id) {
    const auto config = telephony();
    auto& loop = (config->config.signalling_loops ? *config->config.signalling_loops
                                                  : infrastructure::EventLoopPool::signalling())
                     .next();
    // The setting is in fractional seconds and must be converted to the timer's own ticks: 0.1
    // becomes 100 milliseconds. The handler captures the timer's shared pointer because destroying
    // the timer would cancel the wait.
    auto timer = std::make_shared<boost::asio::steady_timer>(
        loop, std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                  std::chrono::duration<double>(config->config.remote_hangup_poll_seconds)));
    // The timer only wakes the look, which asks the gateway on the hang-up pool: the loop never
    // waits for a gateway.
    timer->async_wait([timer, weak = weak_from_this(), live, transport_call_id](const boost::system::error_code& error) {
        const auto state = weak.lock();
        // Ends the chain of looks when the wait was cancelled, the service is gone or stopping, or
        // the call has finished in the meantime.
        if (error || !state || state->stopping.is_set() || live.first->is_finished()) return;
        state->telephony()->remote_hangups->submit(
            [state, live, transport_call_id] { state->look_for_media(live, transport_call_id); });
    });
}

void CallApplicationService::State::look_for_media(const LiveCall& live, const std::string& transport_call_id) {
    const auto& call = live.first;
    // Repeats the timer's check, since the call may have finished while this job was queued on the
    // pool.
    if (call->is_finished() || stopping.is_set()) return;
    // Not tested for null: watch_remote_hangup starts this route only for a gateway that offers
    // media sessions.
    auto* media_source =
        application::offered_capability<application::CallMediaSessionSource>(*telephony()->config.gateway);
    try {
        media_source->get_media_session(transport_call_id);
    } catch (const NotFoundError&) {
        end_after_remote_hangup(live, transport_call_id);  // the media has gone
        // A StateError counts as media that cannot be had at the moment: nothing is noted and the
        // next look is armed. Other errors are noted on the call, and the looking goes on too.
        return;
    } catch (const StateError&) {
    } catch (const std::exception& e) {
        call->set_metadata("remote_hangup_watcher_error", e.what());
    }
    look_for_media_later(live, transport_call_id);
}

void CallApplicationService::State::end_after_remote_hangup(const LiveCall& live,
                                                            const std::string& transport_call_id) {
    const auto& [call, service] = live;
    const auto config = telephony();
    const auto& gateway = config->config.gateway;
    if (call->is_finished()) return;
    std::optional<application::CallHangupResult> result;
    try {
        // The hang-up result tells who ended the call. NotFoundError means the gateway no longer
        // knows the transport id, so the call is left as it is.
        result = gateway->hangup(transport_call_id);
    } catch (const NotFoundError&) {
        return;
    } catch (const std::exception& e) {
        call->set_metadata("remote_hangup_watcher_error", e.what());
        return;
    }
    // Only the far end's BYE (or lost signalling) is the watcher's to complete; a hang-up made here
    // belongs to whoever made it.
    if (!result->is_remote_hangup()) return;
    const std::string reason = text::strip(result->reason());
    {
        // The second finished check and the two metadata entries form one step under the call's
        // lock, so a call finished by another thread is not marked as hung up remotely. The lock
        // is dropped before the bridge is closed.
        const auto lock = call->hold();
        if (call->is_finished()) return;
        call->set_metadata("remote_hangup", true);
        call->set_metadata("remote_hangup_reason", reason);
    }
    close_bridge_of(*call);
    try {
        service->complete();
    } catch (const std::exception&) {
        // Failed in the meantime: it stays failed.
    }
    try {
        // Without a store there is nothing to write. A failed write is noted on the call and does
        // not stop the release announcement that follows.
        if (const auto store = repository()) store->upsert(*call);
    } catch (const std::exception& e) {
        call->set_metadata("remote_hangup_persist_error", e.what());
    }
    // What was built for the call alone (its audio sockets among it) ends with it, as after a
    // hang-up here.
    announce_release(*call);
    log_line("[call-telephony] remote hangup completed call=" + call->call_id_as_string() + " transport_call_id='" +
             transport_call_id + "' reason='" + reason + "'");
}

}  // namespace quorvel::backend
