#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/time.hpp"
#include "domain/call/call_id.hpp"
#include "domain/call/call_origin.hpp"
#include "domain/call/call_participant_manager.hpp"
#include "domain/call/call_state.hpp"
#include "domain/call/call_telephony_context.hpp"
#include "domain/call/stored_instant.hpp"
#include "domain/call/value_or_text.hpp"
#include "domain/conversation/conversation_session.hpp"
#include "domain/users/user_profile.hpp"

namespace quorvel::domain {

using CallIdValue = ValueOrText<CallId>;
using CallOriginValue = ValueOrText<CallOrigin>;
using CallStateValue = ValueOrText<CallState>;

// Everything a call session is built from. Designated initialisers name what differs from a new
// call: CallSessionFields{.profile = p, .conversation = c, .origin = CallOrigin::phone}.
struct CallSessionFields {
    UserProfile profile;
    std::shared_ptr<ConversationSession> conversation;
    CallOrigin origin = CallOrigin::desktop;
    std::optional<CallId> call_id{};  // absent: a new random id
    CallState state = CallState::created;
    std::optional<Instant> created_at{};  // absent: now
    std::optional<Instant> connecting_at{};
    std::optional<Instant> connected_at{};
    std::optional<Instant> started_at{};
    std::optional<Instant> paused_at{};
    std::optional<Instant> ended_at{};
    std::optional<std::string> failure_reason{};  // stripped; blank is none
    std::optional<CallTelephonyContext> telephony_context{};
    Json metadata = Json::object();                                 // must be an object; copied
    std::shared_ptr<CallParticipantManager> participant_manager{};  // null: a new, empty manager
};

// A call as the call store gives it back: ids, origin and state may be text (aliases accepted),
// times may be ISO text.
struct CallSessionSnapshot {
    UserProfile profile;
    std::shared_ptr<ConversationSession> conversation;
    CallIdValue call_id;
    CallOriginValue origin;
    CallStateValue state;
    StoredInstant created_at;
    StoredInstant connecting_at{};
    StoredInstant connected_at{};
    StoredInstant started_at{};
    StoredInstant paused_at{};
    StoredInstant ended_at{};
    std::optional<std::string> failure_reason{};
    std::optional<CallTelephonyContext> telephony_context{};
    Json metadata{};  // null: empty
    std::shared_ptr<CallParticipantManager> participant_manager{};
};

// One call: identity, origin, the operator's profile, the shared conversation, the participants,
// the lifecycle state with one timestamp per step, an optional telephone binding and free-form
// metadata. It enforces the call's state machine.
//
// The registry, the call service, the phone bridge, the dial thread, the hang-up watcher and the
// audio WebSocket all hold the same session (by shared_ptr) and drive it from their own threads,
// so each operation runs under the session's own lock and no reader sees a state without its
// timestamp or half-written metadata. The lock is re-entrant, and `hold` lets a caller make a
// sequence of operations (a service's check-then-act, a read-modify-write of a metadata value)
// look like one to the other threads. Whoever holds it calls nothing but the session itself: the
// registry takes its own lock first and then asks sessions for their state.
class CallSession {
public:
    explicit CallSession(CallSessionFields fields, const WallClock& clock = SystemWallClock::instance());
    CallSession(const CallSession&) = delete;
    CallSession& operator=(const CallSession&) = delete;

    // Rebuilds a stored call in its stored state, with every check of construction; no transition
    // is replayed (the conversation and the participants are left as given).
    static std::shared_ptr<CallSession> restore(CallSessionSnapshot snapshot,
                                                const WallClock& clock = SystemWallClock::instance());

    [[nodiscard]] std::unique_lock<std::recursive_mutex> hold() const {
        return std::unique_lock<std::recursive_mutex>(mutex_);
    }

    const CallId& call_id() const noexcept { return call_id_; }
    CallOrigin origin() const noexcept { return origin_; }
    const std::shared_ptr<ConversationSession>& conversation() const noexcept { return conversation_; }
    const std::shared_ptr<CallParticipantManager>& participant_manager() const noexcept { return participant_manager_; }
    Instant created_at() const noexcept { return created_at_; }

    UserProfile profile() const;
    CallState state() const;
    std::optional<Instant> connecting_at() const;
    std::optional<Instant> connected_at() const;
    std::optional<Instant> started_at() const;
    std::optional<Instant> paused_at() const;
    std::optional<Instant> ended_at() const;
    std::optional<std::string> failure_reason() const;
    std::optional<CallTelephonyContext> telephony_context() const;

    std::string call_id_as_string() const { return call_id_.as_string(); }
    std::string origin_as_string() const { return std::string(origin_.value()); }
    std::string conversation_id_as_string() const { return conversation_->conversation_id_as_string(); }
    std::string user_id() const;
    std::string user_name() const;
    std::string source_language() const;  // display names
    std::string target_language() const;
    std::string direction() const;
    std::vector<CallParticipantPtr> participants() const { return participant_manager_->list_participants(); }
    bool is_active() const { return state().is_active(); }
    bool is_paused() const { return state().is_paused(); }
    bool is_finished() const { return state().is_terminal(); }
    // From the first activation to the end (or now), pauses included; 0.0 before any activation.
    double duration_seconds() const;
    bool is_telephone_call() const;
    std::optional<std::string> transport_call_id() const;

    // The state machine. A terminal call refuses every change with "Finished call cannot be
    // changed." first; complete on a completed call and fail on a failed one do nothing.
    void start_connecting();
    void mark_connected();
    void activate();
    void pause();
    void complete();
    void fail(std::string_view reason);
    void ensure_active() const;

    // Speaker and recipient queries; the call must be active first.
    CallParticipantPtr resolve_speaker(const ParticipantIdValue& participant_id) const;
    std::vector<CallParticipantPtr> get_translation_recipients(const ParticipantIdValue& speaker_id) const;
    std::vector<LanguagePtr> get_target_languages(const ParticipantIdValue& speaker_id) const;

    void replace_profile(UserProfile profile);
    // Exchanges the profile's languages and gives the operator and the client their new ones.
    void swap_languages();

    void attach_telephony_context(CallTelephonyContext context);
    // Allowed in every state; the newer id wins. Blank text clears it.
    void assign_transport_call_id(std::optional<std::string> transport_call_id);

    // Allowed in every state: restart marks and hang-up records land on finished calls.
    void set_metadata(std::string_view key, Json value);
    Json get_metadata() const;
    // One key's value (null when absent), for writers that change one key often and should not
    // copy the whole map each time.
    Json get_metadata_value(std::string_view key) const;
    // Changes one key's value where it lies, under the session's lock: `change` gets the value (a
    // null it is expected to fill when the key is absent). For writers that keep a large value, such
    // as a long call's transcript, and change a small part of it often, without copying it out and
    // back. `change` must call nothing but the value itself.
    void update_metadata(std::string_view key, const std::function<void(Json&)>& change);

    Json to_dict() const;

private:
    CallSession(CallSessionFields&& checked, const WallClock* clock);

    // Callers hold the lock.
    void ensure_changeable() const;
    void ensure_active_locked() const;
    double duration_locked() const;

    const WallClock* clock_;
    const CallId call_id_;
    const CallOrigin origin_;
    const std::shared_ptr<ConversationSession> conversation_;
    const std::shared_ptr<CallParticipantManager> participant_manager_;
    const Instant created_at_;

    mutable std::recursive_mutex mutex_;
    UserProfile profile_;
    CallState state_;
    std::optional<Instant> connecting_at_;
    std::optional<Instant> connected_at_;
    std::optional<Instant> started_at_;
    std::optional<Instant> paused_at_;
    std::optional<Instant> ended_at_;
    std::optional<std::string> failure_reason_;
    std::optional<CallTelephonyContext> telephony_context_;
    Json metadata_;
};

using CallSessionPtr = std::shared_ptr<CallSession>;

}  // namespace quorvel::domain
