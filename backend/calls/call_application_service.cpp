/*
 * Runs calls from creation to removal: participant changes, listings, idle expiry, eviction and
 * the shutdown of telephony. The registry behind call_manager holds the live sessions, and the
 * repository, when one is set, holds their snapshots. A participant change is made on the live
 * session and then stored through State::persist, which also tells the release listeners once a
 * call has finished. Limits, repository and telephony are copied out under config_mutex, so that
 * no store access, hangup or bridge close runs while that lock is held. State is shared and has
 * one mutex for each group of data.
 */
#include "backend/calls/call_application_service.hpp"

#include <algorithm>
#include <exception>
#include <map>
#include <utility>

#include "backend/calls/call_service_state.hpp"
#include "common/errors.hpp"
#include "common/logger.hpp"
#include "common/text.hpp"
#include "domain/call/call_participant.hpp"
#include "domain/conversation/conversation_session.hpp"
#include "domain/translation/translation_mode.hpp"
#include "domain/users/user_profile.hpp"

namespace quorvel::backend {

namespace {

using domain::CallSession;
using domain::CallSessionPtr;

// Built on first use; C++ lets only one thread run the initialisation of a local static.
const Logger& logger() {
    static const Logger instance("[call-telephony]");
    return instance;
}

// Callers keep the stripped form: " Anna " is used as "Anna", while a value of blanks only strips
// to nothing and is refused with the field's name in the message.
std::string required_text(std::string_view value, const char* field) {
    std::string stripped = text::strip(value);
    if (stripped.empty()) throw ValueError(std::string(field) + " cannot be empty.");
    return stripped;
}

// Null means that no metadata was given and becomes an empty object, so that a session always
// starts with an object. An array, a string or a number is refused.
Json copied_metadata(const Json& metadata) {
    if (metadata.is_null()) return Json::object();
    if (!metadata.is_object()) throw ValueError("metadata must be a dictionary.");
    return metadata;
}

// An id sent as text is repeated as it came, so an error message can name even an id that does not
// parse.
std::string participant_id_text(const domain::ParticipantIdValue& participant_id) {
    return participant_id.is_text() ? participant_id.text() : participant_id.value().as_string();
}

// The state a listing is filtered by. The refused value is quoted with its control characters
// escaped, so that what a client sent cannot break the message or a log line that carries it.
std::optional<domain::CallState> state_filter(const std::optional<std::string>& state) {
    // No filter at all means calls in every state; a blank filter is something else and is refused
    // below.
    if (!state) return std::nullopt;
    try {
        // Throws the type that an unknown state is caught as, so both cases end in the one message
        // below and "blank state" itself never reaches the caller.
        if (text::is_blank(*state)) throw ValueError("blank state");
        return domain::CallState::from_value(*state);
    } catch (const ValueError&) {
        throw ValueError("Invalid call state filter: " + text::quoted(*state) + ".");
    }
}

// Keeps the order of the calls, so a sorted list gives sorted DTOs.
std::vector<CallDto> dtos_of(const CallApplicationService::State& state, const std::vector<CallSessionPtr>& calls) {
    std::vector<CallDto> out;
    out.reserve(calls.size());
    for (const auto& call : calls) out.push_back(state.dto(*call));
    return out;
}

}  // namespace

// ---- shared state --------------------------------------------------------------------------------

CallApplicationService::State::State(std::shared_ptr<domain::CallManager> manager,
                                     std::shared_ptr<domain::CallRepository> repository, DtoMapper dto_mapper)
    : call_manager(std::move(manager)), mapper(dto_mapper), call_repository(std::move(repository)) {
    // Only the manager is required. A null repository is accepted, and the calls then live in the
    // registry alone.
    if (!call_manager) throw TypeError("call_manager must be an instance of CallManager.");
    // Runs without config_mutex because no other thread can reach the object yet. It is needed
    // here so that the call shares exist even if configure_limits is never called.
    rebuild_shares_locked();
}

// Hands out the limits and their share objects as one set taken under the lock. A caller that
// keeps the copy goes on with matching values, and with share objects that stay alive, while
// configure_limits puts in new ones.
CallApplicationService::State::Shares CallApplicationService::State::shares() const {
    std::lock_guard lock(config_mutex);
    return shares_;
}

// The caller holds config_mutex, except in the constructor. Each run makes new share objects from
// the current limits, so it has to follow every change of the limits or the telephony setup.
void CallApplicationService::State::rebuild_shares_locked() {
    const CallLimits& limits = shares_.limits;
    shares_.phone_calls = std::make_shared<CompanyCallShare>(limits.max_live_calls_per_company);
    shares_.legacy_calls = std::make_shared<CompanyCallShare>(limits.max_live_legacy_calls_per_company);
    // Stays null without telephony, and also when one company may use the whole range, so whoever
    // takes a port share must check for null first.
    shares_.media_ports.reset();
    if (telephony_) {
        const auto& ports = *telephony_->ports;
        // Counts places in steps of two ports from the lowest one: 10000 to 10100 gives 100 / 2 +
        // 1 = 51.
        const auto range = static_cast<std::size_t>((ports.media_port_max() - ports.media_port_min()) / 2 + 1);
        // The cast drops the fraction: 51 places at 0.5 give 25. With 3 places at 0.25 the result
        // is 0, which is raised to 1 below so that a company is not shut out altogether. At 1.0
        // the share equals the range and no limit object is made.
        const auto share = static_cast<std::size_t>(static_cast<double>(range) * limits.media_port_share_per_company);
        // A share of the whole range bounds nothing the range itself does not: the range's own
        // refusal then says what is missing.
        if (share < range) shares_.media_ports = std::make_shared<CompanyCallShare>(std::max<std::size_t>(share, 1));
    }
}

// The returned copy keeps the store alive for the caller even if another one is configured
// meanwhile. It may be null, so callers test it.
std::shared_ptr<domain::CallRepository> CallApplicationService::State::repository() const {
    std::lock_guard lock(config_mutex);
    return call_repository;
}

// Null while no telephony is set up. A caller should take it once and work with that copy, as each
// call reads the current setup anew.
std::shared_ptr<const CallApplicationService::State::Telephony> CallApplicationService::State::telephony() const {
    std::lock_guard lock(config_mutex);
    return telephony_;
}

std::string CallApplicationService::State::id_text(const domain::CallIdValue& call_id) const {
    return call_id.is_text() ? call_id.text() : call_id.value().as_string();
}

// Asks the registry only, so a call known just to the store is not found here and cannot be
// changed. The result pairs the session with its service. Exceptions other than NotFoundError pass
// through unchanged.
LiveCall CallApplicationService::State::find_live(const domain::CallIdValue& call_id) const {
    try {
        return call_manager->get_call(call_id);
    } catch (const NotFoundError&) {
        throw CallNotFoundError("Call was not found: " + id_text(call_id) + ".");
    }
}

// The steps run in this order: announce a finished call, update the idle clock, write to the
// store. The release is therefore announced and the clock updated even when there is no store or
// the write fails.
void CallApplicationService::State::persist(const CallSession& call,
                                            const std::optional<domain::CallCreator>& creator) const {
    // Every change of a call is stored through here: the one place that sees a call finish.
    if (call.is_finished()) announce_release(call);
    {
        // Only unfinished calls without telephony have an idle clock, and each store of such a
        // call restarts it. The block ends before the write, so that a slow store does not hold up
        // other users of the map.
        std::lock_guard lock(legacy_activity_mutex);
        if (call.is_finished() || call.is_telephone_call()) {
            legacy_activity.erase(call.call_id_as_string());
        } else {
            legacy_activity[call.call_id_as_string()] = clock->now();
        }
    }
    const auto store = repository();
    if (!store) return;
    try {
        // create_call passes the creator with the first store of a call; the later changes made
        // here pass none and take the plain upsert.
        if (creator) {
            store->upsert_created(call, *creator);
        } else {
            store->upsert(call);
        }
    } catch (const std::exception& e) {
        // The caller sees the failure, but the change already made to the live session stays in
        // place.
        throw CallOperationError(std::string("Call could not be persisted: ") + e.what());
    }
}

// For callers that must go on when the store fails, such as the idle expiry. Only exceptions
// derived from std::exception are caught; one of another kind would meet noexcept and end the
// process.
void CallApplicationService::State::persist_quietly(const CallSession& call) const noexcept {
    try {
        persist(call);
    } catch (const std::exception& e) {
        logger().warning("call " + call.call_id_as_string() + " could not be stored: " + e.what());
    }
}

// Deleting is meant to be repeatable: a snapshot that is gone already, or an id the store refuses
// with ValueError, counts as deleted. These two handlers must stand before the std::exception one,
// which would otherwise report them as failures.
void CallApplicationService::State::remove_snapshot(const CallSession& call) const {
    const auto store = repository();
    if (!store) return;
    try {
        store->remove(call.call_id());
    } catch (const NotFoundError&) {
    } catch (const ValueError&) {
    } catch (const std::exception& e) {
        throw CallOperationError(std::string("Persisted call could not be deleted: ") + e.what());
    }
}

// Takes the bridge out of the map under the lock and closes it afterwards, so a slow close does
// not block other calls. A second run finds a null pointer and has nothing left to close.
void CallApplicationService::State::close_bridge_of(CallSession& call) const {
    std::shared_ptr<CallPhoneBridge> bridge;
    {
        std::lock_guard lock(bridges_mutex);
        // Creates the entry when there is none, so the released mark is set even for a call that
        // has no bridge yet. forget_bridges erases it later.
        auto& entry = bridges[call.call_id_as_string()];
        bridge = std::move(entry.bridge);
        entry.stage = BridgeEntry::Stage::released;
    }
    // Sent even without a bridge, because the stage has changed, and after the lock is dropped, so
    // that a woken thread can take the mutex at once.
    bridges_changed.notify_all();
    if (!bridge) return;
    try {
        bridge->close();
    } catch (const std::exception& e) {
        // Kept in the metadata rather than thrown, so that release_phone_call still goes on to the
        // hangup.
        call.set_metadata("sip_ai_bridge_close_error", e.what());
    }
}

// Closes the bridge first, then either cancels the dial or hangs up, depending on whether the call
// has a transport id yet. Calls without telephony are left alone. Failures end up in the call's
// metadata, which this method does not store; that is left to a later persist.
void CallApplicationService::State::release_phone_call(CallSession& call) const {
    if (!call.is_telephone_call()) return;
    close_bridge_of(call);
    const auto config = telephony();
    const auto transport_call_id = call.transport_call_id();
    if (!transport_call_id) {
        // Still dialling: the INVITE is given up now rather than when the far end stops ringing.
        std::shared_ptr<application::CallDialCancellation> dial;
        {
            // The pointer is copied out so that cancel() runs without dials_mutex. When no dial is
            // pending there is nothing to cancel.
            std::lock_guard lock(dials_mutex);
            if (const auto it = pending_dials.find(call.call_id_as_string()); it != pending_dials.end()) {
                dial = it->second;
            }
        }
        if (dial) dial->cancel();
        return;
    }
    if (!config) return;
    try {
        config->config.gateway->hangup(*transport_call_id);
    } catch (const std::exception& e) {
        call.set_metadata("telephony_hangup_error", e.what());
    }
}

// Works on a copy of the list, so listeners run without release_mutex and may themselves add a
// listener. The same id can be announced more than once, by each persist of a finished call and
// again by forget_bridges, so a listener must accept repeats.
void CallApplicationService::State::announce_release(const CallSession& call) const {
    std::vector<std::function<void(const std::string&)>> listeners;
    {
        std::lock_guard lock(release_mutex);
        listeners = release_listeners;
    }
    const std::string id = call.call_id_as_string();
    for (const auto& listener : listeners) {
        // Each listener has its own try, so one that fails does not keep the others from hearing
        // of the release.
        try {
            listener(id);
        } catch (const std::exception& e) {
            logger().warning("call " + id + " release listener failed: " + e.what());
        }
    }
}

// An empty function is refused here because calling it would throw at every release. A listener
// added while a release is being announced may miss that one, since the list is copied beforehand.
void CallApplicationService::add_call_release_listener(std::function<void(const std::string& call_id)> listener) {
    if (!listener) throw TypeError("listener must be callable.");
    std::lock_guard lock(state_->release_mutex);
    state_->release_listeners.push_back(std::move(listener));
}

// For calls that have left the registry. The listeners are told before bridges_mutex is taken, so
// they do not run under it. An entry in any stage but released is kept.
void CallApplicationService::State::forget_bridges(const std::vector<CallSessionPtr>& calls) const {
    for (const auto& call : calls) announce_release(*call);
    std::lock_guard lock(bridges_mutex);
    for (const auto& call : calls) {
        const auto it = bridges.find(call->call_id_as_string());
        if (it != bridges.end() && it->second.stage == BridgeEntry::Stage::released) bridges.erase(it);
    }
}

// The order is the stop signal, the gateway, the bridges and last the pools. Each step catches its
// own failure and logs it, so that one part that cannot be closed does not keep the rest open.
void CallApplicationService::State::close_telephony() {
    {
        std::lock_guard lock(threads_mutex);
        // Once is enough: the server's stop step and the service's destructor both ask.
        if (threads_closed) return;
        // Set under the lock, so of two callers only one goes on. The other returns at once,
        // perhaps before the first has finished closing.
        threads_closed = true;
    }
    stopping.set();
    // The gateway first: dials under way end, so that the dial pool can be joined.
    if (const auto config = telephony()) {
        try {
            config->config.gateway->close();
        } catch (const std::exception& e) {
            logger().error(std::string("the call telephony gateway could not be closed: ") + e.what());
        }
    }
    std::vector<std::shared_ptr<CallPhoneBridge>> running;
    {
        // The closed flag and the stage of every entry change under one lock, so a thread that
        // looks under bridges_mutex sees both or neither. The bridges are moved out here and
        // closed below without the lock.
        std::lock_guard lock(bridges_mutex);
        bridges_closed = true;
        for (auto& [id, entry] : bridges) {
            if (entry.bridge) running.push_back(std::move(entry.bridge));
            entry.stage = BridgeEntry::Stage::released;
        }
    }
    bridges_changed.notify_all();
    for (const auto& bridge : running) {
        try {
            bridge->close();
        } catch (const std::exception& e) {
            logger().error(std::string("a phone bridge could not be closed: ") + e.what());
        }
    }
    // Dials still queued run now and fail at once on the closed gateway; their calls are stored.
    if (const auto config = telephony()) {
        config->dials->stop();
        config->remote_hangups->stop();
    }
}

// ---- the service ---------------------------------------------------------------------------------

CallApplicationService::CallApplicationService(std::shared_ptr<domain::CallManager> call_manager,
                                               std::shared_ptr<domain::CallRepository> call_repository,
                                               DtoMapper dto_mapper)
    : state_(std::make_shared<State>(std::move(call_manager), std::move(call_repository), dto_mapper)) {}

// State is shared, and another holder could keep it alive after the service is gone. Closing here
// does not wait for the last holder to let go.
CallApplicationService::~CallApplicationService() { state_->close_telephony(); }

const std::shared_ptr<domain::CallManager>& CallApplicationService::call_manager() const {
    return state_->call_manager;
}

// A store can be replaced here but not taken away. Work that already holds the earlier one
// finishes on it.
void CallApplicationService::configure_call_repository(std::shared_ptr<domain::CallRepository> repository) {
    if (!repository) throw TypeError("repository must be a call repository.");
    std::lock_guard lock(state_->config_mutex);
    state_->call_repository = std::move(repository);
}

// Every value is checked before the lock is taken, so a refused set leaves the earlier limits and
// shares untouched.
void CallApplicationService::configure_limits(const CallLimits& limits) {
    if (limits.max_live_calls_per_company == 0) throw ValueError("max_live_calls_per_company must be at least 1.");
    if (limits.max_live_legacy_calls_per_company == 0) {
        throw ValueError("max_live_legacy_calls_per_company must be at least 1.");
    }
    if (limits.max_audio_connections_per_company == 0) {
        throw ValueError("max_audio_connections_per_company must be at least 1.");
    }
    // Written as a negated range so that NaN is refused too: each comparison with NaN is false,
    // and the negation makes that an error. 0.0 is refused and 1.0 is accepted.
    if (!(limits.media_port_share_per_company > 0.0 && limits.media_port_share_per_company <= 1.0)) {
        throw ValueError("media_port_share_per_company must be above 0 and at most 1.");
    }
    // Zero is allowed and makes a finished call due for eviction at once.
    if (limits.finished_call_grace.count() < 0) throw ValueError("finished_call_grace cannot be negative.");
    if (limits.retry_after_seconds < 1) throw ValueError("retry_after_seconds must be at least 1.");
    if (limits.legacy_call_idle.count() < 1) throw ValueError("legacy_call_idle must be at least 1 second.");
    // Limits and shares change under one lock, so shares() cannot return new limits with old share
    // objects.
    std::lock_guard lock(state_->config_mutex);
    state_->shares_.limits = limits;
    state_->rebuild_shares_locked();
}

CallLimits CallApplicationService::limits() const { return state_->shares().limits; }

// Guarded by legacy_activity_mutex because persist and expire_idle_legacy_calls read the clock
// together with that map. The eviction of finished calls goes by utc_now() instead, so this clock
// does not move it.
void CallApplicationService::configure_clock(std::shared_ptr<const WallClock> clock) {
    if (!clock) throw TypeError("clock must be a wall clock.");
    std::lock_guard lock(state_->legacy_activity_mutex);
    state_->clock = std::move(clock);
}

// All input is checked and the session is built before anything is registered, so a refused
// request leaves no call behind.
CallDto CallApplicationService::create_call(std::string_view user_name, std::string_view source_language,
                                            std::string_view target_language, std::string_view translation_mode,
                                            const Json& metadata, const std::optional<domain::CallCreator>& creator) {
    const std::string name = required_text(user_name, "user_name");
    const std::string source = required_text(source_language, "source_language");
    const std::string target = required_text(target_language, "target_language");
    const auto mode = domain::TranslationMode::from_value(translation_mode);
    Json call_metadata = copied_metadata(metadata);

    auto call = std::make_shared<CallSession>(domain::CallSessionFields{
        .profile = domain::UserProfile::create(name, source, target, mode.value()),
        .conversation = std::make_shared<domain::ConversationSession>(mode),
        .origin = domain::CallOrigin::desktop,
        .metadata = std::move(call_metadata),
    });
    // Comes before the capacity check, so that a company is not refused on account of calls whose
    // idle time has already run out.
    evict_finished_calls();
    // Without a creator there is no company to count the call against, and no limit applies.
    if (creator) {
        const auto shares = state_->shares();
        // The place is taken before the registration, so a refused call never enters the registry.
        // With a limit of 3 and three calls held, the fourth is refused with the advised waiting
        // time.
        if (!shares.legacy_calls->try_take(creator->company_id, call)) {
            throw CallCapacityError("The company already holds " + std::to_string(shares.legacy_calls->limit()) +
                                        " live calls without telephony; end one before creating another.",
                                    shares.limits.retry_after_seconds);
        }
    }
    auto service = std::make_shared<domain::CallService>(call);
    state_->call_manager->register_call(call, service);
    service->start();
    // Stored after start(), so the first snapshot shows the started call. This also sets its idle
    // clock running.
    state_->persist(*call, creator);
    return state_->dto(*call);
}

namespace {

// Step 1 and 2 of every participant change: the live call, which must not have ended.
CallSessionPtr changeable_call(const CallApplicationService::State& state, const domain::CallIdValue& call_id) {
    auto call = state.find_live(call_id).first;
    if (call->is_finished()) throw CallOperationError("Participants of a finished call cannot be changed.");
    return call;
}

// The participant by an id that may not parse: unknown is a 404, unreadable a 409.
domain::CallParticipantPtr find_participant(const CallSession& call, const domain::ParticipantIdValue& participant_id) {
    try {
        return call.participant_manager()->get(participant_id);
    } catch (const NotFoundError&) {
        // This handler has to come first: NotFoundError would also match the general one below and
        // be reported as an invalid id.
        throw CallNotFoundError("Participant was not found: " + participant_id_text(participant_id) + ".");
    } catch (const std::exception& e) {
        throw CallOperationError(std::string("Invalid participant ID: ") + e.what());
    }
}

// Runs one change of the participant manager and turns its errors into those of the service, so
// that mute, unmute and remove report alike. The verb completes the message, as in "Participant
// could not be muted: ...".
template <class Change>
domain::CallParticipantPtr changing_participant(const domain::ParticipantIdValue& participant_id, const char* verb,
                                                Change change) {
    try {
        return change();
    } catch (const NotFoundError&) {
        throw CallNotFoundError("Participant was not found: " + participant_id_text(participant_id) + ".");
    } catch (const std::exception& e) {
        throw CallOperationError(std::string("Participant could not be ") + verb + ": " + e.what());
    }
}

}  // namespace

// The call is looked up before the fields are checked, so an unknown or finished call is reported
// ahead of a blank field. Blank fields raise ValueError, as they are checked outside the try.
Json CallApplicationService::create_participant(const domain::CallIdValue& call_id, std::string_view role,
                                                std::string_view display_name, std::string_view language,
                                                const Json& metadata) {
    const auto call = changeable_call(*state_, call_id);
    const std::string role_text = required_text(role, "role");
    const std::string name = required_text(display_name, "display_name");
    const std::string language_text = required_text(language, "language");
    domain::CallParticipantPtr participant;
    try {
        // copied_metadata runs inside the try, so bad metadata comes out as CallOperationError
        // here, while create_call lets the ValueError through.
        participant = domain::CallParticipant::create(role_text, name, language_text, copied_metadata(metadata));
        call->participant_manager()->register_participant(participant);
    } catch (const std::exception& e) {
        throw CallOperationError(std::string("Participant could not be created: ") + e.what());
    }
    // Reached only once the participant is registered; a refused one writes nothing.
    state_->persist(*call);
    return participant->to_dict();
}

// Reading is allowed on a finished call too, as long as the registry still holds it.
std::vector<Json> CallApplicationService::list_participants(const domain::CallIdValue& call_id) const {
    const auto call = state_->find_live(call_id).first;
    std::vector<Json> out;
    for (const auto& participant : call->participants()) out.push_back(participant->to_dict());
    return out;
}

Json CallApplicationService::get_participant(const domain::CallIdValue& call_id,
                                             const domain::ParticipantIdValue& participant_id) const {
    const auto call = state_->find_live(call_id).first;
    return find_participant(*call, participant_id)->to_dict();
}

Json CallApplicationService::mute_participant(const domain::CallIdValue& call_id,
                                              const domain::ParticipantIdValue& participant_id) {
    const auto call = changeable_call(*state_, call_id);
    const auto participant = changing_participant(
        participant_id, "muted", [&] { return call->participant_manager()->mute(participant_id); });
    // Storing counts as a change of the call, so for one without telephony this also puts off the
    // idle expiry.
    state_->persist(*call);
    return participant->to_dict();
}

Json CallApplicationService::unmute_participant(const domain::CallIdValue& call_id,
                                                const domain::ParticipantIdValue& participant_id) {
    const auto call = changeable_call(*state_, call_id);
    const auto participant = changing_participant(
        participant_id, "unmuted", [&] { return call->participant_manager()->unmute(participant_id); });
    state_->persist(*call);
    return participant->to_dict();
}

Json CallApplicationService::change_participant_language(const domain::CallIdValue& call_id,
                                                         const domain::ParticipantIdValue& participant_id,
                                                         std::string_view language) {
    const auto call = changeable_call(*state_, call_id);
    const std::string language_text = required_text(language, "language");
    // Stands outside the try below, which would turn the not-found error into a
    // CallOperationError.
    const auto participant = find_participant(*call, participant_id);
    try {
        participant->change_language(language_text);
    } catch (const std::exception& e) {
        throw CallOperationError(std::string("Participant language could not be changed: ") + e.what());
    }
    state_->persist(*call);
    return participant->to_dict();
}

// Whether a connected participant may go is left to the manager, which gets require_disconnected;
// its refusal becomes a CallOperationError. The returned pointer keeps the participant alive, so
// it can still be described after it has left the call.
Json CallApplicationService::remove_participant(const domain::CallIdValue& call_id,
                                                const domain::ParticipantIdValue& participant_id,
                                                bool require_disconnected) {
    const auto call = changeable_call(*state_, call_id);
    const auto participant = changing_participant(participant_id, "removed", [&] {
        return call->participant_manager()->remove(participant_id, require_disconnected);
    });
    state_->persist(*call);
    return participant->to_dict();
}

// Idle calls are ended first, so that they are not counted as still running.
CallSummaryDto CallApplicationService::get_summary() const {
    evict_finished_calls();
    return state_->mapper.to_call_summary_dto(*state_->call_manager);
}

// Counts live calls of the scope only; stored ones are not read. Calls in other states appear in
// the total alone: one active, one paused and one in some other unfinished state give 3, 1, 1, 0.
CallSummaryDto CallApplicationService::get_summary(const domain::CallListScope& scope) const {
    evict_finished_calls();
    std::int64_t calls = 0, active = 0, paused = 0, finished = 0;
    for (const auto& call : state_->call_manager->list_sessions()) {
        if (!scope.admits(*call)) continue;
        // Read once, so that a call changing state meanwhile is not counted under two states.
        const auto state = call->state();
        ++calls;
        if (state == domain::CallState::active) ++active;
        if (state == domain::CallState::paused) ++paused;
        if (state.is_terminal()) ++finished;
    }
    return CallSummaryDto(calls, active, paused, finished);
}

// Lists the due calls under the lock, then handles each one without it, because persist takes the
// same mutex. Each call is therefore checked again before it is ended. Returns how many calls were
// failed.
std::size_t CallApplicationService::expire_idle_legacy_calls() const {
    const auto idle = state_->shares().limits.legacy_call_idle;
    std::vector<std::string> due;
    Instant now;
    {
        std::lock_guard lock(state_->legacy_activity_mutex);
        now = state_->clock->now();
        for (const auto& [id, last_change] : state_->legacy_activity) {
            // The limit itself counts as idle: with 600 seconds, a call last changed at 12:00:00
            // is due at 12:10:00.
            if (last_change + idle <= now) due.push_back(id);
        }
    }
    const std::string reason = "The call without telephony had no change for " + std::to_string(idle.count()) +
                               " seconds and was ended.";
    std::size_t failed = 0;
    for (const auto& id : due) {
        LiveCall live;
        try {
            live = state_->call_manager->get_call(id);
        } catch (const NotFoundError&) {
            // Removed from the registry without a last change seen here.
            std::lock_guard lock(state_->legacy_activity_mutex);
            state_->legacy_activity.erase(id);
            continue;
        }
        const auto& [call, service] = live;
        if (call->is_telephone_call()) {  // its SIP call ends it, never idleness
            std::lock_guard lock(state_->legacy_activity_mutex);
            state_->legacy_activity.erase(id);
            continue;
        }
        {
            // A change that landed since the list was taken keeps the call.
            std::lock_guard lock(state_->legacy_activity_mutex);
            // A missing entry means that the call was stored as finished or removed in the
            // meantime. The comparison uses the same now as the first pass.
            const auto it = state_->legacy_activity.find(id);
            if (it == state_->legacy_activity.end() || it->second + idle > now) continue;
        }
        if (call->is_finished()) continue;
        try {
            service->fail(reason);
        } catch (const std::exception& e) {
            // Ended by a request in the meantime: its place has come back already.
            logger().warning("idle call " + id + " could not be failed: " + e.what());
            continue;
        }
        logger().info("call " + id + " without telephony was idle for " + std::to_string(idle.count()) +
                      " seconds and has been failed");
        // The quiet form lets the loop go on when the store fails. The release is announced and
        // the idle entry erased before the write is tried, so neither depends on it.
        state_->persist_quietly(*call);
        ++failed;
    }
    return failed;
}

// Idle expiry runs first, even without a store. A call it has just failed has only now ended, so
// it normally stays until the grace time has passed.
std::size_t CallApplicationService::evict_finished_calls() const {
    expire_idle_legacy_calls();
    // Without a store a finished call lives only in the registry: it stays until it is removed.
    if (!state_->repository()) return 0;
    const auto grace = state_->shares().limits.finished_call_grace;
    const Instant now = utc_now();
    std::vector<CallSessionPtr> evicted;
    for (const auto& call : state_->call_manager->list_finished_sessions()) {
        const auto ended = call->ended_at();
        // With a grace of 300 seconds, a call that ended at 12:00:00 stays until 12:04:59 and goes
        // at 12:05:00. One without an end time stays.
        if (!ended || *ended + grace > now) continue;
        try {
            evicted.push_back(state_->call_manager->remove(call->call_id(), true));
        } catch (const NotFoundError&) {
            // Removed by a request or another eviction in the meantime.
        }
    }
    // Only the live side is dropped. Unlike remove_call, eviction leaves the snapshot alone, so
    // get_call and the listings can still find the call in the store.
    if (!evicted.empty()) state_->forget_bridges(evicted);
    return evicted.size();
}

std::vector<CallDto> CallApplicationService::list_calls(const std::optional<std::string>& state) const {
    const std::optional<domain::CallState> filter = state_filter(state);

    // Keyed by id in order of arrival: stored calls first, then live calls, the live one replacing
    // the snapshot of the same call in its place.
    std::vector<CallSessionPtr> merged;
    std::map<std::string, std::size_t> position;
    const auto add = [&](const CallSessionPtr& call) {
        if (filter && call->state() != *filter) return;
        const std::string key = call->call_id_as_string();
        const auto it = position.find(key);
        if (it != position.end()) {
            merged[it->second] = call;
        } else {
            position.emplace(key, merged.size());
            merged.push_back(call);
        }
    };
    if (const auto store = state_->repository()) {
        std::vector<CallSessionPtr> stored;
        try {
            stored = store->list_calls(filter);
        } catch (const std::exception& e) {
            throw CallOperationError(std::string("Persisted calls could not be loaded: ") + e.what());
        }
        for (const auto& call : stored) add(call);
    }
    for (const auto& call : state_->call_manager->list_sessions()) add(call);

    // Newest first; calls created at the same moment keep their order of arrival, because the sort
    // is stable.
    std::stable_sort(merged.begin(), merged.end(), [](const CallSessionPtr& a, const CallSessionPtr& b) {
        return a->created_at() > b->created_at();
    });
    return dtos_of(*state_, merged);
}

// Builds one page in three steps: merge the keys of stored and live calls, sort them newest first,
// then load only the stored sessions that the page needs.
std::vector<CallDto> CallApplicationService::list_calls(const CallListQuery& query) const {
    const std::optional<domain::CallState> filter = state_filter(query.state);
    // Comes after the filter check, so a bad state is refused even when no calls are asked for.
    if (query.limit == 0) return {};
    evict_finished_calls();

    // Only identifiers and creation times are merged: the live calls of the scope, and the newest
    // stored ones, enough to fill the page after every call before it. The live call wins.
    struct Entry {
        // Compared as text, so the store has to give its times in the form to_iso produces, in
        // which text order is also time order.
        std::string created_at;
        CallSessionPtr live;
    };
    std::vector<std::pair<std::string, Entry>> merged;
    std::map<std::string, std::size_t> position;
    const auto add = [&](const std::string& id, Entry entry) {
        const auto it = position.find(id);
        if (it != position.end()) {
            // A live call's own state decides whether it belongs in the filtered list, whatever its
            // snapshot says; a snapshot of a live call that left the filter is dropped.
            if (entry.live) merged[it->second].second = std::move(entry);
            return;
        }
        position.emplace(id, merged.size());
        merged.emplace_back(id, std::move(entry));
    };
    // Holds the live calls of the scope whatever their state, so that a snapshot can be checked
    // against its live call even when that call no longer matches the filter.
    std::map<std::string, CallSessionPtr> live;
    for (const auto& call : state_->call_manager->list_sessions()) {
        if (query.scope.admits(*call)) live.emplace(call->call_id_as_string(), call);
    }
    // Counted from the start of the list, not from the page: offset 20 and limit 10 ask for the 30
    // newest keys.
    const std::size_t wanted = query.offset + query.limit;
    const auto store = state_->repository();
    if (store) {
        std::vector<domain::StoredCallKey> keys;
        try {
            keys = store->list_call_keys(query.scope, filter, wanted);
        } catch (const std::exception& e) {
            throw CallOperationError(std::string("Persisted calls could not be loaded: ") + e.what());
        }
        for (auto& key : keys) {
            const auto it = live.find(key.call_id);
            if (it != live.end() && filter && it->second->state() != *filter) continue;
            add(key.call_id, Entry{std::move(key.created_at), nullptr});
        }
    }
    for (const auto& [id, call] : live) {
        if (filter && call->state() != *filter) continue;
        add(id, Entry{to_iso(call->created_at()), call});
    }
    std::stable_sort(merged.begin(), merged.end(),
                     [](const auto& a, const auto& b) { return a.second.created_at > b.second.created_at; });

    // Null means that the call must be read from the store. The second lookup matters when a call
    // changed state between the two filter checks above: its entry then came from the store
    // although a live session exists.
    const auto live_call = [&](std::size_t i) -> CallSessionPtr {
        const auto& [id, entry] = merged[i];
        if (entry.live) return entry.live;
        const auto found = live.find(id);
        return found != live.end() ? found->second : nullptr;
    };
    std::vector<CallDto> page;
    // A position in the merged list, not a count of page entries. If 3 of 10 calls are left out,
    // the next round starts after those 10 and tries 3 more.
    std::size_t next = query.offset;
    while (next < merged.size() && page.size() < query.limit) {
        // The stored calls of the rest of the page are read together, in one query. A call left out
        // (removed since the keys were read, or unreadable) makes room for the next one in the order.
        const std::size_t end = std::min(merged.size(), next + (query.limit - page.size()));
        std::vector<std::string> stored_ids;
        for (std::size_t i = next; i < end; ++i) {
            if (!live_call(i)) stored_ids.push_back(merged[i].first);
        }
        std::map<std::string, domain::StoredCallRead> stored;
        // A page made up of live calls alone needs no query.
        if (!stored_ids.empty()) {
            try {
                stored = store->get_many(stored_ids);
            } catch (const std::exception& e) {
                throw CallOperationError(std::string("Persisted calls could not be loaded: ") + e.what());
            }
        }
        for (std::size_t i = next; i < end; ++i) {
            const auto& id = merged[i].first;
            CallSessionPtr call = live_call(i);
            if (!call) {
                // An id missing from the result is passed over silently, while one that came back
                // without a session is logged with its error.
                const auto found = stored.find(id);
                if (found == stored.end()) continue;
                if (!found->second.call) {
                    logger().warning("stored call " + id + " is left out of the list: " + found->second.error);
                    continue;
                }
                call = found->second.call;
            }
            page.push_back(state_->dto(*call));
        }
        next = end;
    }
    return page;
}

// The registry is asked first, so a live call is reported in its current state rather than that of
// its snapshot. Evicted calls are found through the store.
CallDto CallApplicationService::get_call(const domain::CallIdValue& call_id) const {
    if (state_->call_manager->contains(call_id)) {
        try {
            return state_->dto(*state_->call_manager->get_session(call_id));
        } catch (const NotFoundError&) {
            // Removed in between: the store may still hold it.
        }
    }
    const std::string id = state_->id_text(call_id);
    if (const auto store = state_->repository()) {
        CallSessionPtr stored;
        try {
            // An id given as text goes to the store as text, so a malformed one can fail there.
            // ValueError and TypeError are therefore reported as an invalid id, apart from
            // failures to load.
            stored = call_id.is_text() ? store->get_by_id(call_id.text()) : store->get_by_id(call_id.value());
        } catch (const ValueError& e) {
            throw CallOperationError(std::string("Invalid call ID: ") + e.what());
        } catch (const TypeError& e) {
            throw CallOperationError(std::string("Invalid call ID: ") + e.what());
        } catch (const std::exception& e) {
            throw CallOperationError(std::string("Persisted call could not be loaded: ") + e.what());
        }
        if (stored) return state_->dto(*stored);
    }
    throw CallNotFoundError("Call was not found: " + id + ".");
}

// Removes a live call from the registry, then its bridge entry, then its snapshot. A call that
// only the store knows is not found here. The pointer returned by the manager keeps the session
// alive for the DTO.
CallDto CallApplicationService::remove_call(const domain::CallIdValue& call_id, bool require_finished) {
    CallSessionPtr removed;
    try {
        removed = state_->call_manager->remove(call_id, require_finished);
    } catch (const NotFoundError&) {
        throw CallNotFoundError("Call was not found: " + state_->id_text(call_id) + ".");
    } catch (const StateError& e) {
        throw CallOperationError(std::string("Call could not be removed: ") + e.what());
    }
    state_->forget_bridges({removed});
    state_->remove_snapshot(*removed);
    return state_->dto(*removed);
}

// Takes every finished call at once, without regard to the grace time, and deletes the snapshots
// too, which eviction does not.
std::vector<CallDto> CallApplicationService::clear_finished_calls() {
    const auto removed = state_->call_manager->clear_finished();
    state_->forget_bridges(removed);
    for (const auto& call : removed) state_->remove_snapshot(*call);
    return dtos_of(*state_, removed);
}

// Fails the stored calls that are unfinished but have no live session, since nothing in the
// registry can end them any more. The sessions loaded from the store are changed and written back
// without being registered.
std::vector<CallDto> CallApplicationService::reconcile_stale_persisted_calls(std::string_view reason) {
    const std::string checked = required_text(reason, "reason");
    const auto store = state_->repository();
    if (!store) return {};
    std::vector<CallSessionPtr> stored;
    try {
        stored = store->list_calls();
    } catch (const std::exception& e) {
        throw CallOperationError(std::string("Persisted calls could not be reconciled: ") + e.what());
    }
    std::vector<CallDto> reconciled;
    for (const auto& call : stored) {
        // A call that is still live is skipped, as its own session decides how it ends.
        if (call->is_finished() || state_->call_manager->contains(call->call_id())) continue;
        domain::CallService(call).fail(checked);
        call->set_metadata("reconciled_after_backend_restart", true);
        // An error here stops the run. The calls handled before it are stored as finished, so a
        // repeated run passes over them and takes up the rest.
        state_->persist(*call);
        reconciled.push_back(state_->dto(*call));
    }
    return reconciled;
}

void CallApplicationService::close_telephony() { state_->close_telephony(); }

}  // namespace quorvel::backend
