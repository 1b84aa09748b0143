#include <algorithm>
#include <exception>
#include <utility>

#include "backend/calls/call_application_service.hpp"
#include "backend/calls/call_service_state.hpp"
#include "backend/calls/remote_number.hpp"
#include "common/errors.hpp"
#include "common/logger.hpp"
#include "common/text.hpp"
#include "domain/call/call_participant.hpp"
#include "domain/conversation/conversation_session.hpp"
#include "domain/shared/text_enum.hpp"
#include "domain/translation/translation_mode.hpp"
#include "domain/users/user_profile.hpp"

namespace quorvel::backend {

namespace {

using domain::CallSession;
using domain::CallSessionPtr;

constexpr const char* NOT_CONFIGURED = "Telephony transport is not configured.";
constexpr const char* CLOSED = "Telephony transport has been closed.";

// Dials waiting for a thread of the dial pool; beyond, placing a call is refused at once.
constexpr std::size_t MAX_QUEUED_DIALS = 4096;
// Ending a call the far end hung up is short (a store write, a bridge's close): a few threads serve
// every call.
constexpr std::size_t REMOTE_HANGUP_THREADS = 2;
constexpr std::size_t MAX_QUEUED_REMOTE_HANGUPS = 65536;

std::string required_text(std::string_view value, const char* field) {
    std::string stripped = text::strip(value);
    if (stripped.empty()) throw ValueError(std::string(field) + " cannot be empty.");
    return stripped;
}

std::shared_ptr<const CallApplicationService::State::Telephony> configured(const CallApplicationService::State& state) {
    auto telephony = state.telephony();
    if (!telephony) throw CallOperationError(NOT_CONFIGURED);
    return telephony;
}

}  // namespace

void CallApplicationService::configure_telephony(CallTelephonyConfiguration configuration) {
    if (!configuration.gateway) throw TypeError("gateway must be a call telephony gateway.");
    if (!configuration.sip_account_service) throw TypeError("sip_account_service must be an instance of SipAccountService.");
    if (!configuration.sip_provider_service) {
        throw TypeError("sip_provider_service must be an instance of SipProviderService.");
    }
    if (!configuration.sip_registration_service) {
        throw TypeError("sip_registration_service must be an instance of SipRegistrationService.");
    }
    configuration.local_media_host = text::strip(configuration.local_media_host);
    if (configuration.local_media_host.empty()) throw ValueError("local_media_host cannot be empty.");
    if (!(configuration.remote_hangup_poll_seconds > 0.0)) {
        throw ValueError("remote_hangup_poll_seconds must be greater than zero.");
    }
    if (configuration.max_concurrent_dials == 0) throw ValueError("max_concurrent_dials must be at least 1.");
    auto telephony = std::make_shared<State::Telephony>();
    telephony->ports = std::make_unique<MediaPortAllocator>(configuration.media_port_min, configuration.media_port_max);
    telephony->dials = std::make_shared<WorkerPool>(configuration.max_concurrent_dials, "sip-outbound", MAX_QUEUED_DIALS);
    telephony->remote_hangups =
        std::make_shared<WorkerPool>(REMOTE_HANGUP_THREADS, "sip-remote-hangup", MAX_QUEUED_REMOTE_HANGUPS);
    telephony->config = std::move(configuration);
    std::lock_guard lock(state_->config_mutex);
    state_->telephony_ = std::move(telephony);
    state_->rebuild_shares_locked();
}

CallDto CallApplicationService::create_outbound_call(const OutboundCallRequest& request) {
    const auto telephony = configured(*state_);
    {
        std::lock_guard lock(state_->threads_mutex);
        if (state_->threads_closed) throw CallOperationError(CLOSED);
    }
    const auto& config = telephony->config;

    const std::string remote_number = normalize_remote_number(request.remote_number);
    const std::string user_name = required_text(request.user_name, "user_name");
    const std::string source = required_text(request.source_language, "source_language");
    const std::string target = required_text(request.target_language, "target_language");
    const auto mode = domain::TranslationMode::from_value(request.translation_mode);
    if (!request.metadata.is_null() && !request.metadata.is_object()) {
        throw ValueError("metadata must be a dictionary.");
    }
    Json metadata = request.metadata.is_null() ? Json::object() : request.metadata;

    // The account and its provider must be the company's, in service, and registered.
    const domain::SipAccount account =
        config.sip_account_service->get_account(request.sip_account_id, request.company_id);
    const domain::SipProvider provider = config.sip_provider_service->get_provider(account.provider_id());
    if (provider.company_id() != request.company_id) throw CallOperationError("SIP provider belongs to another company.");
    if (!account.is_available()) throw CallOperationError("Only an active SIP account can place calls.");
    if (!provider.is_available()) throw CallOperationError("Only an active SIP provider can place calls.");
    const auto registration =
        config.sip_registration_service->get_registration(request.sip_account_id, request.company_id);
    if (!registration.is_registered()) {
        throw CallOperationError("SIP account must be registered before placing a call.");
    }
    const std::string secret = config.sip_account_service->decrypt_secret(request.sip_account_id, request.company_id);

    auto call = std::make_shared<CallSession>(domain::CallSessionFields{
        .profile = domain::UserProfile::create(user_name, source, target, mode.value()),
        .conversation = std::make_shared<domain::ConversationSession>(mode),
        .origin = domain::CallOrigin::phone,
        .telephony_context = domain::CallTelephonyContext::create_outbound(
            request.company_id, request.operator_account_id, request.sip_account_id, remote_number),
        .metadata = std::move(metadata),
    });
    const auto operator_participant = domain::CallParticipant::create(
        domain::ParticipantRole::OPERATOR, user_name, source,
        Json{{"company_id", request.company_id.to_string()},
             {"account_id", request.operator_account_id.to_string()},
             {"endpoint", "desktop_operator"}});
    const auto client_participant = domain::CallParticipant::create(
        domain::ParticipantRole::CLIENT, remote_number, target,
        Json{{"remote_number", remote_number}, {"endpoint", "phone"}});
    call->participant_manager()->register_participant(operator_participant);
    call->participant_manager()->register_participant(client_participant);
    call->set_metadata("operator_participant_id", operator_participant->participant_id_as_string());
    call->set_metadata("client_participant_id", client_participant->participant_id_as_string());

    // The company's places and the port before the call is registered: a refusal leaves nothing
    // behind, and a place taken for a call that is never registered comes free with the call.
    evict_finished_calls();
    const auto shares = state_->shares();
    if (!shares.phone_calls->try_take(request.company_id, call)) {
        throw CallCapacityError("The company already holds " + std::to_string(shares.phone_calls->limit()) +
                                    " live calls; end one before placing another.",
                                shares.limits.retry_after_seconds);
    }
    if (shares.media_ports && !shares.media_ports->try_take(request.company_id, call)) {
        throw CallOperationError("No free media port is left in the company's share of the range (" +
                                 std::to_string(shares.media_ports->limit()) + " ports).");
    }
    // The port and the dial request before the call is registered: a range with no free port or a
    // request the gateway could not send leaves nothing behind.
    const int media_port = telephony->ports->allocate(call);
    // Until the dial owns it, every way out gives the port's socket back; the dial gives it back
    // once the gateway has closed the socket (or the live call holds it).
    struct PortHandOver {
        MediaPortAllocator& ports;
        int port;
        bool handed_over = false;
        ~PortHandOver() {
            if (!handed_over) ports.release_socket(port);
        }
    } port_hand_over{*telephony->ports, media_port};
    application::CallDialRequest dial_request(account, provider, secret, remote_number, config.local_media_host,
                                              media_port);

    auto service = std::make_shared<domain::CallService>(call);
    state_->call_manager->register_call(call, service);
    call->start_connecting();
    try {
        state_->persist(*call);
    } catch (const CallOperationError& e) {
        try {
            service->fail(e.what());
        } catch (const std::exception&) {
        }
        throw;
    }

    const LiveCall live{call, service};
    {
        std::lock_guard lock(state_->dials_mutex);
        state_->pending_dials[call->call_id_as_string()] = dial_request.cancellation();
    }
    // The answer tells what this request did: the call as it stands before its dial starts. Read
    // after the hand-over, a quick far end would make it "active" on some runs and not on others.
    CallDto placed = state_->dto(*call);
    // A dial that waits in the pool's queue can be given up like one under way: its cancellation
    // is registered above, and the dial looks at it before it sends anything.
    const auto admission = telephony->dials->try_submit([state = state_->shared_from_this(), live, dial_request] {
        state->run_dial(live, dial_request);
    });
    if (admission != WorkerPool::Admission::accepted) {
        const std::string refusal = admission == WorkerPool::Admission::full
                                        ? "Too many calls are being dialled at once; try again shortly."
                                        : CLOSED;
        {
            std::lock_guard lock(state_->dials_mutex);
            state_->pending_dials.erase(call->call_id_as_string());
        }
        try {
            service->fail(refusal);
        } catch (const std::exception&) {
        }
        state_->persist_quietly(*call);
        throw CallOperationError(refusal);
    }
    port_hand_over.handed_over = true;
    return placed;
}

void CallApplicationService::State::run_dial(const LiveCall& live, const application::CallDialRequest& request) {
    const auto& [call, service] = live;
    const auto config = telephony();
    // Whatever happens below, the gateway has closed the call's socket by the end, or the live call
    // holds the port until its end closes it.
    struct DialEnd {
        const State& state;
        const Telephony& telephony;
        const domain::CallSession& call;
        int port;
        ~DialEnd() {
            {
                std::lock_guard lock(state.dials_mutex);
                state.pending_dials.erase(call.call_id_as_string());
            }
            telephony.ports->release_socket(port);
        }
    } dial_end{*this, *config, *call, request.local_media_port()};
    std::optional<std::string> transport_call_id;
    // Hung up while it waited for a thread: nothing is sent; the hang-up has ended the call.
    if (request.cancellation()->is_cancelled()) {
        persist_quietly(*call);
        return;
    }
    try {
        const auto result = config->config.gateway->dial(request);
        transport_call_id = result.transport_call_id();
        bool ended_meanwhile = false;
        {
            const auto lock = call->hold();
            call->assign_transport_call_id(*transport_call_id);
            call->set_metadata("local_media_host", request.local_media_host());
            call->set_metadata("local_media_port", request.local_media_port());
            ended_meanwhile = call->is_finished();
            if (!ended_meanwhile) {
                // The bridge counts as starting from the moment the call turns active, so that a
                // desktop that connects at once waits for it instead of finding none.
                if (offered_capability<application::CallMediaSessionSource>(*config->config.gateway)) {
                    std::lock_guard bridges_lock(bridges_mutex);
                    if (!bridges_closed) bridges.try_emplace(call->call_id_as_string());
                }
                call->mark_connected();
                call->activate();
            }
        }
        if (ended_meanwhile) {
            // Hung up or failed by a request while the far end was ringing: the SIP call that has
            // just been set up is not wanted any more.
            release_phone_call(*call);
        } else {
            start_bridge(call, *transport_call_id);
            watch_remote_hangup(live, *transport_call_id);
        }
    } catch (const std::exception& e) {
        std::string reason = text::strip(e.what());
        if (reason.empty()) reason = "Call startup failed.";
        if (transport_call_id) release_phone_call(*call);
        // A dial given up by the operator's hang-up (or a failure) is ended by that request, which
        // may not have stored its outcome yet: it is not turned into a failure here.
        if (!request.cancellation()->is_cancelled()) {
            try {
                service->fail(reason);
            } catch (const std::exception&) {
            }
        }
    }
    persist_quietly(*call);
}

void CallApplicationService::State::start_bridge(const CallSessionPtr& call, const std::string& transport_call_id) {
    const auto config = telephony();
    auto* media_source = offered_capability<application::CallMediaSessionSource>(*config->config.gateway);
    if (!media_source) return;

    const std::string key = call->call_id_as_string();
    // Every way out tells those who wait for this bridge's outcome.
    struct Notify {
        std::condition_variable_any& changed;
        ~Notify() { changed.notify_all(); }
    } notify{bridges_changed};
    std::shared_ptr<CallPhoneBridge> bridge;
    std::shared_ptr<CallPhoneBridge> previous;
    bool throw_away = false;
    try {
        if (!config->config.bridge_factory) throw StateError("Live translation is not available on this server.");
        auto media_session = media_source->get_media_session(transport_call_id);
        std::weak_ptr<State> weak_state = weak_from_this();
        bridge = config->config.bridge_factory(PhoneBridgeRequest{
            .call = call,
            .media_session = std::move(media_session),
            // The final steps end on a shared bridge loop, which must not wait for the database:
            // the last transcript is stored from the call-end pool (inline only when that pool has
            // stopped taking work, i.e. the service is closing).
            .on_final_steps_done =
                [weak_state, weak_call = std::weak_ptr<CallSession>(call),
                 weak_pool = std::weak_ptr<WorkerPool>(config->remote_hangups)] {
                    auto persist = [weak_state, weak_call] {
                        const auto state = weak_state.lock();
                        const auto call = weak_call.lock();
                        if (state && call) state->persist_quietly(*call);
                    };
                    const auto pool = weak_pool.lock();
                    if (!pool || !pool->submit(persist)) persist();
                },
        });
        if (!bridge) throw StateError("The phone bridge could not be built.");
        {
            std::lock_guard lock(bridges_mutex);
            const auto it = bridges.find(key);
            if (bridges_closed || (it != bridges.end() && it->second.stage == BridgeEntry::Stage::released) ||
                call->is_finished()) {
                throw_away = true;  // the call ended before its bridge could start
                if (it != bridges.end() && it->second.stage == BridgeEntry::Stage::starting && !it->second.bridge) {
                    bridges.erase(it);
                }
            } else {
            // A bridge of an earlier start of this call gives way to the new one.
            if (it != bridges.end()) previous = std::move(it->second.bridge);
            bridges[key] = BridgeEntry{BridgeEntry::Stage::starting, bridge};
            }
        }
        if (throw_away) {
            try {
                bridge->close();
            } catch (const std::exception&) {
            }
            return;
        }
        if (previous) {
            try {
                previous->close();
            } catch (const std::exception&) {
            }
        }
        bridge->start();
    } catch (const std::exception& e) {
        {
            std::lock_guard lock(bridges_mutex);
            const auto it = bridges.find(key);
            // Also the placeholder the dial step left when no bridge could be built.
            if (it != bridges.end() && it->second.bridge == bridge &&
                (bridge || it->second.stage == BridgeEntry::Stage::starting)) {
                bridges.erase(it);
            }
        }
        if (bridge) {
            try {
                bridge->close();
            } catch (const std::exception&) {
            }
        }
        call->set_metadata("sip_ai_bridge_error", e.what());
        log_line("[sip-ai-bridge] startup failed call=" + key + " error=" + e.what());
        return;
    }

    bool keep = false;
    {
        std::lock_guard lock(bridges_mutex);
        const auto it = bridges.find(key);
        keep = it != bridges.end() && it->second.bridge == bridge && it->second.stage == BridgeEntry::Stage::starting &&
               !call->is_finished();
        if (keep) {
            it->second.stage = BridgeEntry::Stage::running;
        } else if (it != bridges.end() && it->second.bridge == bridge) {
            it->second.bridge.reset();
            it->second.stage = BridgeEntry::Stage::released;
        }
    }
    if (!keep) {
        // Released (or the server stopped) while it started: it must not hold two paid sessions open
        // for a call that has ended.
        try {
            bridge->close();
        } catch (const std::exception&) {
        }
        return;
    }
    call->set_metadata("sip_ai_bridge", "active");
}

std::shared_ptr<CallPhoneBridge> CallApplicationService::get_active_sip_ai_bridge(
    const domain::CallIdValue& call_id) const {
    CallSessionPtr call;
    try {
        call = state_->call_manager->get_session(call_id);
    } catch (const std::exception&) {
        return nullptr;
    }
    if (!call->is_telephone_call() || !call->is_active()) return nullptr;
    std::lock_guard lock(state_->bridges_mutex);
    const auto it = state_->bridges.find(call->call_id_as_string());
    if (it == state_->bridges.end() || it->second.stage != State::BridgeEntry::Stage::running) return nullptr;
    return it->second.bridge;
}

bool CallApplicationService::is_sip_ai_bridge_starting(const domain::CallIdValue& call_id) const {
    CallSessionPtr call;
    try {
        call = state_->call_manager->get_session(call_id);
    } catch (const std::exception&) {
        return false;
    }
    if (!call->is_telephone_call()) return false;
    std::lock_guard lock(state_->bridges_mutex);
    const auto it = state_->bridges.find(call->call_id_as_string());
    return it != state_->bridges.end() && it->second.stage == State::BridgeEntry::Stage::starting;
}

std::shared_ptr<CallPhoneBridge> CallApplicationService::await_active_sip_ai_bridge(
    const domain::CallIdValue& call_id, std::chrono::milliseconds patience) const {
    CallSessionPtr call;
    try {
        call = state_->call_manager->get_session(call_id);
    } catch (const std::exception&) {
        return nullptr;
    }
    if (!call->is_telephone_call()) return nullptr;
    {
        const std::string key = call->call_id_as_string();
        const auto settled = [&] {
            const auto it = state_->bridges.find(key);
            return it == state_->bridges.end() || it->second.stage != State::BridgeEntry::Stage::starting;
        };
        std::unique_lock lock(state_->bridges_mutex);
        if (!settled()) {
            log_line("[sip-ai-bridge] waiting for the bridge to start call=" + key);
            state_->bridges_changed.wait_for(lock, patience, settled);
        }
    }
    return get_active_sip_ai_bridge(call_id);
}

std::vector<Json> CallApplicationService::list_call_dial_options(const Uuid& company_id) const {
    const auto telephony = configured(*state_);
    const auto& config = telephony->config;

    struct Option {
        bool registered;
        std::string folded_name;
        std::string folded_username;
        Json json;
    };
    std::vector<Option> options;
    for (const auto& account : config.sip_account_service->list_accounts(company_id)) {
        if (account.company_id() != company_id || !account.is_available()) continue;
        try {
            const auto provider = config.sip_provider_service->get_provider(account.provider_id());
            if (provider.company_id() != company_id || !provider.is_available()) continue;
        } catch (const std::exception&) {
            continue;
        }
        std::string registration_state = "offline";
        bool registered = false;
        try {
            const auto registration = config.sip_registration_service->get_registration(account.account_id(), company_id);
            registration_state = std::string(domain::to_string(registration.state()));
            registered = registration.is_registered();
        } catch (const std::exception&) {
        }
        Json json = Json::object();
        json["sip_account_id"] = account.account_id().to_string();
        json["provider_id"] = account.provider_id().to_string();
        json["name"] = account.name();
        json["username"] = account.username();
        json["outbound_caller_id"] = account.outbound_caller_id() ? Json(*account.outbound_caller_id()) : Json(nullptr);
        json["status"] = std::string(domain::to_string(account.status()));
        json["registration_state"] = registration_state;
        json["is_registered"] = registered;
        options.push_back(
            Option{registered, text::casefold(account.name()), text::casefold(account.username()), std::move(json)});
    }
    std::stable_sort(options.begin(), options.end(), [](const Option& a, const Option& b) {
        if (a.registered != b.registered) return a.registered;
        if (a.folded_name != b.folded_name) return a.folded_name < b.folded_name;
        return a.folded_username < b.folded_username;
    });
    std::vector<Json> out;
    for (auto& option : options) out.push_back(std::move(option.json));
    return out;
}

}  // namespace quorvel::backend
