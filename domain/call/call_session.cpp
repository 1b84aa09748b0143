/*
 * Holds the state of one call and moves it from created through connecting and connected to
 * active, back and forth to paused, and finally to completed or failed. New and restored calls
 * pass the same validation before an object exists. Transitions check the state under the mutex,
 * carry the conversation along and record the time. Speaker and recipient queries go to the
 * participant manager once the call is known to be active. Profile, telephony context and metadata
 * share the same mutex, so a snapshot of them is consistent.
 */
#include "domain/call/call_session.hpp"

#include <algorithm>
#include <utility>

#include "common/errors.hpp"
#include "common/text.hpp"

namespace quorvel::domain {

namespace {

const char* const kFinished = "Finished call cannot be changed.";

// Blank text counts as no reason: a failed call given only spaces is rejected by validated, while
// a completed call given the same is accepted.
std::optional<std::string> normalized_reason(const std::optional<std::string>& reason) {
    if (!reason) return std::nullopt;
    std::string stripped = text::strip(*reason);
    if (stripped.empty()) return std::nullopt;
    return stripped;
}

// Checks the fields in the order a caller reads about them, and the state invariants last.
CallSessionFields validated(CallSessionFields fields, const WallClock& clock) {
    if (!fields.conversation) throw TypeError("conversation must be an instance of ConversationSession.");
    if (!fields.call_id) fields.call_id = CallId::create();
    if (!fields.created_at) fields.created_at = clock.now();
    // Must come before the state checks below, which take a present reason to be a non-blank one.
    fields.failure_reason = normalized_reason(fields.failure_reason);
    if (!fields.metadata.is_object()) throw TypeError("metadata must be a dictionary.");
    if (!fields.participant_manager) fields.participant_manager = std::make_shared<CallParticipantManager>();

    CallState state = fields.state;
    // Each state requires only the times it cannot do without. A paused call needs connected_at,
    // started_at and paused_at, but may lack connecting_at, which is demanded only while
    // connecting.
    if (state.is_connecting() && !fields.connecting_at) {
        throw ValueError("connecting_at is required for a connecting call.");
    }
    if ((state.is_connected() || state.is_active() || state.is_paused()) && !fields.connected_at) {
        throw ValueError("connected_at is required for a connected call.");
    }
    if ((state.is_active() || state.is_paused()) && !fields.started_at) {
        throw ValueError("started_at is required for an active or paused call.");
    }
    if (state.is_paused() && !fields.paused_at) throw ValueError("paused_at is required for a paused call.");
    // A finished call needs no earlier time, because it may have ended straight from created,
    // before connecting or starting.
    if (state.is_terminal() && !fields.ended_at) throw ValueError("ended_at is required for a finished call.");
    if (state.is_failed() && !fields.failure_reason) {
        throw ValueError("failure_reason is required for a failed call.");
    }
    // Together with the check above, this makes a reason present exactly when the call has failed;
    // complete and fail keep it that way.
    if (!state.is_failed() && fields.failure_reason) {
        throw ValueError("failure_reason is allowed only for a failed call.");
    }
    return fields;
}

Json iso_or_null(const std::optional<Instant>& instant) {
    return instant ? Json(to_iso(*instant)) : Json(nullptr);
}

}  // namespace

// Validation finishes before any member is initialised, so bad fields throw without leaving a
// half-built call. Only the clock's address is kept, so the clock must outlive the session.
CallSession::CallSession(CallSessionFields fields, const WallClock& clock)
    : CallSession(validated(std::move(fields), clock), &clock) {}

// Takes only fields that validated has returned: the call id and creation time are dereferenced
// without a test, and the conversation and participant manager are used later without null checks.
CallSession::CallSession(CallSessionFields&& checked, const WallClock* clock)
    : clock_(clock),
      call_id_(*checked.call_id),
      origin_(checked.origin),
      conversation_(std::move(checked.conversation)),
      participant_manager_(std::move(checked.participant_manager)),
      created_at_(*checked.created_at),
      profile_(std::move(checked.profile)),
      state_(checked.state),
      connecting_at_(checked.connecting_at),
      connected_at_(checked.connected_at),
      started_at_(checked.started_at),
      paused_at_(checked.paused_at),
      ended_at_(checked.ended_at),
      failure_reason_(std::move(checked.failure_reason)),
      telephony_context_(std::move(checked.telephony_context)),
      metadata_(std::move(checked.metadata)) {}

// Turns each stored value into its typed form, then builds the call through the public
// constructor, so a snapshot whose state and times disagree throws just as a new call would.
std::shared_ptr<CallSession> CallSession::restore(CallSessionSnapshot snapshot, const WallClock& clock) {
    CallId call_id = snapshot.call_id.resolve([](const std::string& text) { return CallId::restore(text); });
    CallOrigin origin = snapshot.origin.resolve([](const std::string& text) { return CallOrigin::from_value(text); });
    CallState state = snapshot.state.resolve([](const std::string& text) { return CallState::from_value(text); });
    std::optional<Instant> created_at = snapshot.created_at.read("created_at");
    // The constructor would fill a missing creation time with the current one, giving an old call
    // a false age, so it is refused here.
    if (!created_at) throw ValueError("created_at cannot be None.");
    std::optional<Instant> connecting_at = snapshot.connecting_at.read("connecting_at");
    std::optional<Instant> connected_at = snapshot.connected_at.read("connected_at");
    std::optional<Instant> started_at = snapshot.started_at.read("started_at");
    std::optional<Instant> paused_at = snapshot.paused_at.read("paused_at");
    std::optional<Instant> ended_at = snapshot.ended_at.read("ended_at");
    // Null metadata is read as an empty object; other values that are not objects are left for the
    // constructor to reject.
    Json metadata = snapshot.metadata.is_null() ? Json::object() : std::move(snapshot.metadata);
    return std::make_shared<CallSession>(
        CallSessionFields{
            .profile = std::move(snapshot.profile),
            .conversation = std::move(snapshot.conversation),
            .origin = origin,
            .call_id = call_id,
            .state = state,
            .created_at = created_at,
            .connecting_at = connecting_at,
            .connected_at = connected_at,
            .started_at = started_at,
            .paused_at = paused_at,
            .ended_at = ended_at,
            .failure_reason = std::move(snapshot.failure_reason),
            .telephony_context = std::move(snapshot.telephony_context),
            .metadata = std::move(metadata),
            .participant_manager = std::move(snapshot.participant_manager),
        },
        clock);
}

// Returns a copy made under the lock, so the caller's value does not change when the profile is
// later replaced or swapped.
UserProfile CallSession::profile() const {
    std::lock_guard lock(mutex_);
    return profile_;
}

CallState CallSession::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

std::optional<Instant> CallSession::connecting_at() const {
    std::lock_guard lock(mutex_);
    return connecting_at_;
}

std::optional<Instant> CallSession::connected_at() const {
    std::lock_guard lock(mutex_);
    return connected_at_;
}

std::optional<Instant> CallSession::started_at() const {
    std::lock_guard lock(mutex_);
    return started_at_;
}

std::optional<Instant> CallSession::paused_at() const {
    std::lock_guard lock(mutex_);
    return paused_at_;
}

std::optional<Instant> CallSession::ended_at() const {
    std::lock_guard lock(mutex_);
    return ended_at_;
}

std::optional<std::string> CallSession::failure_reason() const {
    std::lock_guard lock(mutex_);
    return failure_reason_;
}

std::optional<CallTelephonyContext> CallSession::telephony_context() const {
    std::lock_guard lock(mutex_);
    return telephony_context_;
}

// This and the four getters after it each take a fresh copy of the profile. Code that needs two
// values to match, such as both languages, should call profile() once, since a swap can fall
// between two getters.
std::string CallSession::user_id() const {
    return profile().user_id();
}
std::string CallSession::user_name() const {
    return profile().user_name();
}
std::string CallSession::source_language() const {
    return profile().source_language();
}
std::string CallSession::target_language() const {
    return profile().target_language();
}
std::string CallSession::direction() const {
    return profile().direction();
}

double CallSession::duration_seconds() const {
    std::lock_guard lock(mutex_);
    return duration_locked();
}

// The caller holds the lock. Time spent paused counts: a call started at 10:00:00, paused from
// 10:01:00 to 10:03:00 and ended at 10:05:00 lasted 300 seconds. A call that never became active
// lasts 0, even if it has ended.
double CallSession::duration_locked() const {
    if (!started_at_) return 0.0;
    Instant end = ended_at_ ? *ended_at_ : clock_->now();
    // The clamp keeps the result from going negative when the wall clock has been set back since
    // the start.
    return std::max(0.0, seconds_between(*started_at_, end));
}

bool CallSession::is_telephone_call() const {
    std::lock_guard lock(mutex_);
    return telephony_context_.has_value();
}

std::optional<std::string> CallSession::transport_call_id() const {
    std::lock_guard lock(mutex_);
    if (!telephony_context_) return std::nullopt;
    return telephony_context_->transport_call_id();
}

// Reads the state without locking, so callers must already hold the mutex.
void CallSession::ensure_changeable() const {
    if (state_.is_terminal()) throw StateError(kFinished);
}

void CallSession::start_connecting() {
    std::lock_guard lock(mutex_);
    ensure_changeable();
    if (!state_.is_created()) throw StateError("Only a created call can start connecting.");
    connecting_at_ = clock_->now();
    state_ = CallState::connecting;
}

void CallSession::mark_connected() {
    std::lock_guard lock(mutex_);
    ensure_changeable();
    if (!state_.is_connecting()) throw StateError("Only a connecting call can be marked as connected.");
    connected_at_ = clock_->now();
    state_ = CallState::connected;
}

// Serves both the first start and the return from a pause.
void CallSession::activate() {
    std::lock_guard lock(mutex_);
    ensure_changeable();
    if (!state_.is_connected() && !state_.is_paused()) {
        throw StateError("Only a connected or paused call can be activated.");
    }
    // The conversation goes first: if it throws, the call's own state and times are still
    // unchanged. One that is not paused is left alone.
    if (conversation_->is_paused()) conversation_->activate();
    // Set only on the first activation, so resuming keeps the original start and the duration goes
    // on from there.
    if (!started_at_) started_at_ = clock_->now();
    paused_at_.reset();
    state_ = CallState::active;
}

void CallSession::pause() {
    std::lock_guard lock(mutex_);
    ensure_changeable();
    if (!state_.is_active()) throw StateError("Only an active call can be paused.");
    // A conversation that is not active is left as it is, and the call is paused all the same.
    if (conversation_->is_active()) conversation_->pause();
    paused_at_ = clock_->now();
    state_ = CallState::paused;
}

// Accepts every unfinished state, including created. Repeating it keeps the first end time.
void CallSession::complete() {
    std::lock_guard lock(mutex_);
    if (state_.is_completed()) return;
    if (state_.is_failed()) throw StateError("Failed call cannot be completed.");
    // Finished before the call's fields change, so an exception here leaves the call open and the
    // command can be tried again.
    conversation_->finish();
    ended_at_ = clock_->now();
    failure_reason_.reset();
    state_ = CallState::completed;
}

void CallSession::fail(std::string_view reason) {
    std::string stripped = text::strip(reason);
    // The reason is checked before the state, so blank text throws even when the call has already
    // failed.
    if (stripped.empty()) throw ValueError("Failure reason cannot be empty.");
    std::lock_guard lock(mutex_);
    if (state_.is_completed()) throw StateError("Completed call cannot be failed.");
    // The first failure stands: a later reason does not replace it, nor does the end time move.
    if (state_.is_failed()) return;
    conversation_->finish();
    ended_at_ = clock_->now();
    failure_reason_ = std::move(stripped);
    state_ = CallState::failed;
}

void CallSession::ensure_active() const {
    std::lock_guard lock(mutex_);
    ensure_active_locked();
}

// The caller holds the lock. The specific states are tested first so that the error tells why the
// call is not active, and the conversation must be active as well.
void CallSession::ensure_active_locked() const {
    if (state_.is_terminal()) throw StateError("Call has already finished.");
    if (state_.is_paused()) throw StateError("Call is paused.");
    if (!state_.is_active()) throw StateError("Call is not active.");
    conversation_->ensure_active();
}

CallParticipantPtr CallSession::resolve_speaker(const ParticipantIdValue& participant_id) const {
    // The call's lock is held only for this check; the manager looks up the participant under its
    // own.
    ensure_active();
    return participant_manager_->resolve_speaker(participant_id);
}

std::vector<CallParticipantPtr> CallSession::get_translation_recipients(const ParticipantIdValue& speaker_id) const {
    ensure_active();
    return participant_manager_->get_translation_recipients(speaker_id);
}

std::vector<LanguagePtr> CallSession::get_target_languages(const ParticipantIdValue& speaker_id) const {
    ensure_active();
    return participant_manager_->get_target_languages(speaker_id);
}

// Changes the profile alone. The participants keep their languages, unlike in swap_languages.
void CallSession::replace_profile(UserProfile profile) {
    std::lock_guard lock(mutex_);
    ensure_changeable();
    profile_ = std::move(profile);
}

// Exchanges the two languages in the profile and hands them to the participants, so that the
// manager picks recipients by the new languages. With a profile from English to German, the
// operator is given German and the client English.
void CallSession::swap_languages() {
    std::lock_guard lock(mutex_);
    ensure_active_locked();
    // Both participants are found before anything changes, so a missing one leaves the call as it was.
    CallParticipantPtr op = participant_manager_->get_operator();
    CallParticipantPtr client = participant_manager_->get_client();
    UserProfile swapped = profile_.swap_languages();
    // The languages come from the swapped profile, not from what the participants had before, so
    // the operator follows the source and the client the target.
    op->change_language(swapped.language_pair().source());
    client->change_language(swapped.language_pair().target());
    profile_ = std::move(swapped);
}

// The context can be attached once, in any state, even after the call has ended.
void CallSession::attach_telephony_context(CallTelephonyContext context) {
    std::lock_guard lock(mutex_);
    if (telephony_context_) throw StateError("Call already has telephony context.");
    telephony_context_ = std::move(context);
}

void CallSession::assign_transport_call_id(std::optional<std::string> transport_call_id) {
    std::lock_guard lock(mutex_);
    if (!telephony_context_) throw StateError("Call does not have telephony context.");
    // Replaces the whole context with the one derived from it for the new id, rather than editing
    // it in place.
    telephony_context_ = telephony_context_->with_transport_call_id(std::move(transport_call_id));
}

// Surrounding spaces are dropped, so " note " and "note" are one key, and an existing value is
// overwritten. Finished calls accept metadata too.
void CallSession::set_metadata(std::string_view key, Json value) {
    std::string stripped = text::strip(key);
    if (stripped.empty()) throw ValueError("Metadata key cannot be empty.");
    std::lock_guard lock(mutex_);
    metadata_[stripped] = std::move(value);
}

void CallSession::update_metadata(std::string_view key, const std::function<void(Json&)>& change) {
    std::string stripped = text::strip(key);
    if (stripped.empty()) throw ValueError("Metadata key cannot be empty.");
    std::lock_guard lock(mutex_);
    // Runs the callback under the lock, so reading the old value and writing the new one is a
    // single step for other threads. The callback should be short and must not keep the reference.
    // A missing key is added before it runs.
    change(metadata_[stripped]);
}

Json CallSession::get_metadata() const {
    std::lock_guard lock(mutex_);
    return metadata_;
}

// An absent key gives a default Json rather than an error, and so does a blank one, which the two
// writers reject.
Json CallSession::get_metadata_value(std::string_view key) const {
    const std::string stripped = text::strip(key);
    std::lock_guard lock(mutex_);
    const auto found = metadata_.find(stripped);
    return found == metadata_.end() ? Json() : *found;
}

Json CallSession::to_dict() const {
    // One lock over the whole record keeps state, times and profile in agreement. Participants are
    // guarded separately, by their manager.
    std::lock_guard lock(mutex_);
    Json participants = Json::array();
    for (const auto& participant : participant_manager_->list_participants()) {
        participants.push_back(participant->to_dict());
    }
    Json out = Json::object();
    out["call_id"] = call_id_as_string();
    out["conversation_id"] = conversation_id_as_string();
    out["origin"] = origin_as_string();
    out["state"] = std::string(state_.value());
    out["user_id"] = profile_.user_id();
    out["user_name"] = profile_.user_name();
    out["source_language"] = profile_.source_language();
    out["target_language"] = profile_.target_language();
    out["direction"] = profile_.direction();
    out["translation_mode"] = std::string(conversation_->translation_mode().value());
    out["created_at"] = to_iso(created_at_);
    out["connecting_at"] = iso_or_null(connecting_at_);
    out["connected_at"] = iso_or_null(connected_at_);
    out["started_at"] = iso_or_null(started_at_);
    out["paused_at"] = iso_or_null(paused_at_);
    out["ended_at"] = iso_or_null(ended_at_);
    // Uses the variant for callers that hold the lock. Until the call ends, each record shows a
    // longer duration, since the end is read from the clock.
    out["duration_seconds"] = duration_locked();
    out["failure_reason"] = failure_reason_ ? Json(*failure_reason_) : Json(nullptr);
    out["metadata"] = metadata_;
    out["telephony"] = telephony_context_ ? telephony_context_->to_dict() : Json(nullptr);
    out["participants"] = std::move(participants);
    out["participant_summary"] = participant_manager_->get_summary();
    return out;
}

}  // namespace quorvel::domain
