#include <chrono>
#include <exception>
#include <string>
#include <utility>

#include "backend/calls/call_application_service.hpp"
#include "backend/calls/call_service_state.hpp"
#include "common/errors.hpp"
#include "common/logger.hpp"
#include "common/text.hpp"

namespace quorvel::backend {

namespace {

using domain::CallSession;

constexpr const char* NO_TRANSPORT = "Call does not have an active telephony transport.";

struct Transport {
    std::shared_ptr<application::CallTelephonyGateway> gateway;
    std::string transport_call_id;
};

Transport live_transport(const CallApplicationService::State& state, const CallSession& call) {
    const auto telephony = state.telephony();
    const auto transport_call_id = call.transport_call_id();
    if (!telephony || !transport_call_id) throw CallOperationError(NO_TRANSPORT);
    return Transport{telephony->config.gateway, *transport_call_id};
}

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
    std::optional<Transport> switched;
    const auto undo = [&] {
        if (!switched) return;
        try {
            application::offered_capability<application::CallHoldControl>(*switched->gateway)
                ->set_held(switched->transport_call_id, !held);
        } catch (const std::exception&) {
        }
    };
    try {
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
        if (held) {
            service->pause();
        } else {
            service->resume();
        }
    } catch (const CallOperationError&) {
        undo();
        throw;
    } catch (const std::exception& e) {
        undo();
        throw CallOperationError(std::string(refusal) + e.what());
    }
    call->set_metadata("media_held", held);
    state.persist(*call);
    return state.dto(*call);
}

CallDto change_microphone(CallApplicationService::State& state, const domain::CallIdValue& call_id, bool muted) {
    const auto call = state.find_live(call_id).first;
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

void CallApplicationService::State::run_remote_hangup_watcher(const LiveCall& live, const std::string& transport_call_id) {
    const auto& [call, service] = live;
    const auto config = telephony();
    const auto& gateway = config->config.gateway;
    auto* media_source = application::offered_capability<application::CallMediaSessionSource>(*gateway);
    if (!media_source) return;
    const auto poll = std::chrono::duration<double>(config->config.remote_hangup_poll_seconds);

    for (;;) {
        if (call->is_finished()) return;
        if (stopping.wait_for(poll)) return;
        if (call->is_finished()) return;
        try {
            media_source->get_media_session(transport_call_id);
            continue;
        } catch (const NotFoundError&) {
            break;  // the media has gone
        } catch (const StateError&) {
            continue;
        } catch (const std::exception& e) {
            call->set_metadata("remote_hangup_watcher_error", e.what());
            continue;
        }
    }

    if (call->is_finished()) return;
    std::optional<application::CallHangupResult> result;
    try {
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
        if (const auto store = repository()) store->upsert(*call);
    } catch (const std::exception& e) {
        call->set_metadata("remote_hangup_persist_error", e.what());
    }
    log_line("[call-telephony] remote hangup completed call=" + call->call_id_as_string() + " transport_call_id='" +
             transport_call_id + "' reason='" + reason + "'");
}

}  // namespace quorvel::backend
