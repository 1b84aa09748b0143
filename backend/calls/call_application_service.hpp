#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/call/call_telephony_gateway.hpp"
#include "application/sip/sip_account_service.hpp"
#include "application/sip/sip_provider_service.hpp"
#include "application/sip/sip_registration_service.hpp"
#include "backend/calls/call_errors.hpp"
#include "backend/calls/call_records.hpp"
#include "backend/calls/phone_bridge.hpp"
#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/uuid.hpp"
#include "domain/call/call_manager.hpp"
#include "domain/call/call_repository.hpp"
#include "domain/call/participant_id.hpp"

namespace quorvel::infrastructure {
class EventLoopPool;
}

namespace quorvel::backend {

inline constexpr std::string_view BACKEND_RESTART_REASON = "Backend restarted while call was active.";

// How the service reaches the telephone network; given once, after the call store.
struct CallTelephonyConfiguration {
    std::shared_ptr<application::CallTelephonyGateway> gateway;
    std::shared_ptr<application::SipAccountService> sip_account_service;
    std::shared_ptr<application::SipProviderService> sip_provider_service;
    std::shared_ptr<application::SipRegistrationService> sip_registration_service;
    // The address the local side of a call's media announces (trimmed, not empty).
    std::string local_media_host = "127.0.0.1";
    int media_port_min = 20000;
    int media_port_max = 30000;
    // Builds the live interpretation of an answered call; without one, answered calls run without
    // translation and say so in "sip_ai_bridge_error".
    PhoneBridgeFactory bridge_factory;
    // How often the remote hang-up watcher looks for the call's media, for a gateway that cannot
    // tell of the far end's hang-up itself.
    double remote_hangup_poll_seconds = 0.1;
    // Dials (the INVITE until the answer, then the bridge's start) run on this many "sip-outbound"
    // threads at most; more wait in order of placing.
    std::size_t max_concurrent_dials = 32;
    // Where the watcher's timers run; the process-wide signalling pool when null.
    infrastructure::EventLoopPool* signalling_loops = nullptr;
};

// What each company may hold at once, and how long finished calls stay live. Every share is per
// company, so that one company at its limit leaves the others their places.
struct CallLimits {
    // Unfinished phone calls of one company; beyond it placing a call is a CallCapacityError.
    std::size_t max_live_calls_per_company = 100;
    // Unfinished calls without telephony created by one company's accounts; likewise.
    std::size_t max_live_legacy_calls_per_company = 20;
    // The part of the media port range (above 0, at most 1) one company's calls may hold; beyond it
    // placing a call is a CallOperationError, as when the whole range is taken. The whole range
    // unless configured: the server's setting narrows it.
    double media_port_share_per_company = 1.0;
    // Open audio WebSockets of one company's accounts; beyond it a connection is refused (1013).
    std::size_t max_audio_connections_per_company = 200;
    // How long a finished call stays in the live registry; after it the call is read from the store.
    // Without a store finished calls stay until they are removed.
    std::chrono::seconds finished_call_grace{300};
    // What a CallCapacityError tells the client to wait before it tries again.
    int retry_after_seconds = 30;
    // How long a call without telephony may go without any change before it is failed. Nothing else
    // ends such a call, so without this a company that reached its share would stay locked out.
    std::chrono::seconds legacy_call_idle{3600};
};

// One page of a company's calls, newest first.
struct CallListQuery {
    static constexpr std::size_t DEFAULT_LIMIT = 50;
    static constexpr std::size_t MAX_LIMIT = 200;

    domain::CallListScope scope;
    std::optional<std::string> state;
    std::size_t limit = DEFAULT_LIMIT;
    std::size_t offset = 0;
};

// What an operator asks for when placing a phone call; the company, the operator and the name come
// from the signed-in account, never from the request body.
struct OutboundCallRequest {
    Uuid company_id;
    Uuid operator_account_id;
    Uuid sip_account_id;
    std::string remote_number;
    std::string user_name;
    std::string source_language;
    std::string target_language;
    std::string translation_mode = "realtime";
    Json metadata = Json::object();
};

// The one use-case service for calls: legacy calls and their participants, phone calls placed
// through the company's SIP accounts and their controls, the listing of live and stored calls, and
// the reconciliation of calls an earlier process left unfinished. It answers with records, never
// with domain objects.
//
// The live registry (the process's one CallManager) is the truth for running calls; the call store
// keeps a snapshot after every change. Every operation but get_call and list_calls works on live
// calls only. Request threads, the dial pool, the hang-up watching and the bridges all change calls
// at once; a call's check-then-act steps run under the call's own lock, which is
// never held while the gateway or a bridge is called.
//
// Errors: CallNotFoundError (404), CallOperationError (409); value errors (bad ids, blank texts,
// unknown languages, modes or states) pass unchanged, as do the SIP services' own refusals.
class CallApplicationService {
public:
    explicit CallApplicationService(std::shared_ptr<domain::CallManager> call_manager,
                                    std::shared_ptr<domain::CallRepository> call_repository = nullptr,
                                    DtoMapper dto_mapper = {});
    // Stops the telephony (close_telephony) if that was not done: no call thread outlives the service.
    ~CallApplicationService();
    CallApplicationService(const CallApplicationService&) = delete;
    CallApplicationService& operator=(const CallApplicationService&) = delete;

    const std::shared_ptr<domain::CallManager>& call_manager() const;
    void configure_call_repository(std::shared_ptr<domain::CallRepository> repository);
    // Replaces the default limits; ValueError for a share outside (0, 1], a zero count or a negative
    // grace.
    void configure_limits(const CallLimits& limits);
    CallLimits limits() const;
    // The clock that times the idle expiry of calls without telephony.
    void configure_clock(std::shared_ptr<const WallClock> clock);

    // A call without telephony, active at once. With a creator the call counts against the
    // creator's company (CallCapacityError once the company holds its limit of such live calls) and
    // the store keeps the creator beside it.
    CallDto create_call(std::string_view user_name, std::string_view source_language, std::string_view target_language,
                        std::string_view translation_mode = "classic", const Json& metadata = Json::object(),
                        const std::optional<domain::CallCreator>& creator = std::nullopt);

    // Participants: each answers the participant's record; a finished call refuses every change.
    Json create_participant(const domain::CallIdValue& call_id, std::string_view role, std::string_view display_name,
                            std::string_view language, const Json& metadata = Json::object());
    std::vector<Json> list_participants(const domain::CallIdValue& call_id) const;
    Json get_participant(const domain::CallIdValue& call_id, const domain::ParticipantIdValue& participant_id) const;
    Json mute_participant(const domain::CallIdValue& call_id, const domain::ParticipantIdValue& participant_id);
    Json unmute_participant(const domain::CallIdValue& call_id, const domain::ParticipantIdValue& participant_id);
    Json change_participant_language(const domain::CallIdValue& call_id,
                                     const domain::ParticipantIdValue& participant_id, std::string_view language);
    Json remove_participant(const domain::CallIdValue& call_id, const domain::ParticipantIdValue& participant_id,
                            bool require_disconnected = true);

    // `listener` hears the id of every call that has finished or left the live registry, so that
    // what was built for the call alone can be let go. It may hear one call more than once, from
    // any thread, and must not call back into this service.
    void add_call_release_listener(std::function<void(const std::string& call_id)> listener);

    CallSummaryDto get_summary() const;
    // The summary of the live calls in the scope only.
    CallSummaryDto get_summary(const domain::CallListScope& scope) const;
    // Stored and live calls merged (the live one wins), newest first; the state accepts aliases.
    std::vector<CallDto> list_calls(const std::optional<std::string>& state = std::nullopt) const;
    // One page of the calls in the query's scope, merged and ordered the same way. Only the page's
    // calls are read from the store, and only the scope's rows through its indexes. A stored call
    // that cannot be read back is left out (and logged) rather than failing the page.
    std::vector<CallDto> list_calls(const CallListQuery& query) const;
    // Moves finished calls whose grace has passed out of the live registry (they stay in the store).
    // Listing, the summary and creating calls do this on their way; answers how many left. Calls
    // without telephony that have been idle too long are failed first, which gives their places back.
    std::size_t evict_finished_calls() const;
    // Fails every unfinished call without telephony that has not changed for the idle limit; answers
    // how many were failed.
    std::size_t expire_idle_legacy_calls() const;
    // The live call, else its stored snapshot.
    CallDto get_call(const domain::CallIdValue& call_id) const;
    CallDto remove_call(const domain::CallIdValue& call_id, bool require_finished = true);
    std::vector<CallDto> clear_finished_calls();
    // Fails every stored call that is neither finished nor live; answers those calls.
    std::vector<CallDto> reconcile_stale_persisted_calls(std::string_view reason = BACKEND_RESTART_REASON);

    // Phone calls.
    void configure_telephony(CallTelephonyConfiguration configuration);
    // Checks, builds, registers and stores the call as "connecting" and dials on the dial pool.
    CallDto create_outbound_call(const OutboundCallRequest& request);
    // The company's SIP accounts that can dial, registered first, then by name and user name.
    std::vector<Json> list_call_dial_options(const Uuid& company_id) const;
    // The running bridge of an active phone call, else null.
    std::shared_ptr<CallPhoneBridge> get_active_sip_ai_bridge(const domain::CallIdValue& call_id) const;
    // Whether the call's bridge is still starting (the call answered, its translation not yet up).
    // Never blocks: for an event loop that waits for the bridge with a timer of its own.
    bool is_sip_ai_bridge_starting(const domain::CallIdValue& call_id) const;
    // The same, but while the call's bridge is still starting (the call is active from the moment
    // the far end answers, before its bridge is up) it waits for the start's outcome, at most
    // `patience`. Blocks: not for an event loop.
    std::shared_ptr<CallPhoneBridge> await_active_sip_ai_bridge(const domain::CallIdValue& call_id,
                                                                std::chrono::milliseconds patience) const;
    // Closes the gateway (ending dials under way) and every running or starting bridge, and joins
    // the dial and hang-up pools once the dials queued there have run. Later phone calls are refused.
    void close_telephony();

    // Call control.
    CallDto pause_call(const domain::CallIdValue& call_id);
    CallDto resume_call(const domain::CallIdValue& call_id);
    CallDto mute_call(const domain::CallIdValue& call_id);
    CallDto unmute_call(const domain::CallIdValue& call_id);
    CallDto send_dtmf(const domain::CallIdValue& call_id, std::string_view digit);
    CallDto complete_call(const domain::CallIdValue& call_id);
    CallDto fail_call(const domain::CallIdValue& call_id, std::string_view reason);

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace quorvel::backend
