#pragma once

// The state a CallApplicationService shares with the pools and loops that serve its phone calls. Only the service's
// own sources include this header.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "backend/calls/call_application_service.hpp"
#include "backend/calls/company_call_share.hpp"
#include "backend/calls/media_port_allocator.hpp"
#include "backend/http/worker_pool.hpp"
#include "common/stop_signal.hpp"
#include "domain/call/call_service.hpp"

namespace quorvel::backend {

using LiveCall = std::pair<domain::CallSessionPtr, domain::CallServicePtr>;

struct CallApplicationService::State : std::enable_shared_from_this<CallApplicationService::State> {
    struct Telephony {
        CallTelephonyConfiguration config;
        std::unique_ptr<MediaPortAllocator> ports;
        // "sip-outbound": the dials, each blocking until the far end answers and the bridge is up.
        std::shared_ptr<WorkerPool> dials;
        // "sip-remote-hangup": the end of calls the far end hung up (hang-up, bridge close, store),
        // handed over from the signalling loop, which must not block.
        std::shared_ptr<WorkerPool> remote_hangups;
    };

    // A call's place in the bridge registry. A released call keeps its entry (without a bridge) until
    // it leaves the live registry, so that a bridge whose start was under way when the call ended is
    // closed instead of being registered.
    struct BridgeEntry {
        enum class Stage { starting, running, released };
        Stage stage = Stage::starting;
        std::shared_ptr<CallPhoneBridge> bridge;
    };

    State(std::shared_ptr<domain::CallManager> manager, std::shared_ptr<domain::CallRepository> repository,
          DtoMapper dto_mapper);

    // What each company may hold, built from the limits (and, for ports, the telephony's range).
    struct Shares {
        CallLimits limits;
        std::shared_ptr<CompanyCallShare> phone_calls;
        std::shared_ptr<CompanyCallShare> legacy_calls;
        std::shared_ptr<CompanyCallShare> media_ports;  // null until the telephony is configured
    };

    // Configuration, set once at start and read by every thread.
    std::shared_ptr<domain::CallRepository> repository() const;
    std::shared_ptr<const Telephony> telephony() const;
    Shares shares() const;
    // Builds the shares anew from shares_.limits and telephony_; the caller holds config_mutex.
    void rebuild_shares_locked();

    std::string id_text(const domain::CallIdValue& call_id) const;
    LiveCall find_live(const domain::CallIdValue& call_id) const;
    CallDto dto(const domain::CallSession& call) const { return mapper.to_call_dto(call); }

    // CallOperationError "Call could not be persisted: {error}"; without a store nothing happens.
    // With a creator, the call's first snapshot keeps its creator beside it.
    void persist(const domain::CallSession& call,
                 const std::optional<domain::CallCreator>& creator = std::nullopt) const;
    // For the call threads, which have no caller to tell: a store error is dropped (the next store
    // of the call writes the whole snapshot again).
    void persist_quietly(const domain::CallSession& call) const noexcept;
    void remove_snapshot(const domain::CallSession& call) const;

    // Release of a phone call before it ends: its bridge is closed, its SIP call hung up, each step
    // best effort with its error in the call's metadata.
    void release_phone_call(domain::CallSession& call) const;
    void close_bridge_of(domain::CallSession& call) const;
    // Forgets the registry entries of calls that left the live registry.
    void forget_bridges(const std::vector<domain::CallSessionPtr>& calls) const;
    // Tells the release listeners that a call has finished or left the live registry; called
    // without any lock held, possibly more than once for one call.
    void announce_release(const domain::CallSession& call) const;

    // The dial pool's work (outbound_calls.cpp).
    void run_dial(const LiveCall& live, const application::CallDialRequest& request);
    void start_bridge(const domain::CallSessionPtr& call, const std::string& transport_call_id);
    // Watching for the far end's hang-up (call_control.cpp): the gateway's event where it offers
    // one, else a timer on a signalling loop that has the call's media looked for on the hang-up
    // pool. Either way the call's end runs on the hang-up pool.
    void watch_remote_hangup(const LiveCall& live, const std::string& transport_call_id);
    void look_for_media_later(const LiveCall& live, const std::string& transport_call_id);
    void look_for_media(const LiveCall& live, const std::string& transport_call_id);
    void end_after_remote_hangup(const LiveCall& live, const std::string& transport_call_id);

    void close_telephony();

    const std::shared_ptr<domain::CallManager> call_manager;
    const DtoMapper mapper;

    mutable std::mutex config_mutex;
    std::shared_ptr<domain::CallRepository> call_repository;
    std::shared_ptr<const Telephony> telephony_;
    Shares shares_;

    // When each unfinished call without telephony last changed, by call id, timed by `clock`; both
    // guarded by legacy_activity_mutex.
    mutable std::mutex legacy_activity_mutex;
    mutable std::map<std::string, Instant> legacy_activity;
    std::shared_ptr<const WallClock> clock{std::shared_ptr<const WallClock>(), &SystemWallClock::instance()};

    mutable std::mutex release_mutex;
    std::vector<std::function<void(const std::string& call_id)>> release_listeners;

    mutable std::recursive_mutex bridges_mutex;
    mutable std::map<std::string, BridgeEntry> bridges;
    // Told of every change of a bridge's stage, for those who wait for a starting bridge's outcome.
    mutable std::condition_variable_any bridges_changed;
    mutable bool bridges_closed = false;

    // Dials still waiting for the far end, by call id: ending such a call gives its INVITE up at once.
    mutable std::mutex dials_mutex;
    mutable std::map<std::string, std::shared_ptr<application::CallDialCancellation>> pending_dials;

    // Set once the telephony is closed: no dial is taken any more.
    std::mutex threads_mutex;
    bool threads_closed = false;
    StopSignal stopping;
};

}  // namespace quorvel::backend
