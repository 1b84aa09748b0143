#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "domain/call/call_participant.hpp"

namespace quorvel::domain {

// The participants of one call, in registration order. Enforces the role limits, finds who really
// sent a piece of audio and who must hear its translation in which language. Hands out the
// participants themselves: a change made through one is the participant's state.
//
// Every operation that takes an id accepts a ParticipantId or any written form of its text; blank
// text is a ValueError "participant_id cannot be empty.", malformed text a ValueError
// "Participant ID must contain a valid UUID." (even for contains).
class CallParticipantManager {
public:
    CallParticipantManager() = default;
    CallParticipantManager(const CallParticipantManager&) = delete;
    CallParticipantManager& operator=(const CallParticipantManager&) = delete;

    // Adds at the end. A participant already present, or a second operator, client or assistant,
    // is a ValueError.
    void register_participant(CallParticipantPtr participant);

    bool contains(const ParticipantIdValue& participant_id) const;
    // NotFoundError "Participant was not found: <id>.".
    CallParticipantPtr get(const ParticipantIdValue& participant_id) const;
    // The one participant of that role: NotFoundError for none, StateError for several.
    CallParticipantPtr get_by_role(const ParticipantRoleValue& role) const;
    CallParticipantPtr get_operator() const { return get_by_role(ParticipantRole::OPERATOR); }
    CallParticipantPtr get_client() const { return get_by_role(ParticipantRole::CLIENT); }

    std::vector<CallParticipantPtr> list_participants() const;
    std::vector<CallParticipantPtr> list_connected() const;
    std::vector<CallParticipantPtr> list_by_role(const ParticipantRoleValue& role) const;

    CallParticipantPtr connect(const ParticipantIdValue& participant_id) const;
    CallParticipantPtr disconnect(const ParticipantIdValue& participant_id) const;
    CallParticipantPtr mute(const ParticipantIdValue& participant_id) const;
    CallParticipantPtr unmute(const ParticipantIdValue& participant_id) const;

    // By default a connected participant must be disconnected first (StateError).
    CallParticipantPtr remove(const ParticipantIdValue& participant_id, bool require_disconnected = true);

    // The participant, when it may send audio now: StateError for a disconnected, muted or
    // observing one (tested in that order).
    CallParticipantPtr resolve_speaker(const ParticipantIdValue& participant_id) const;
    // Connected participants other than the speaker and assistants whose language differs from the
    // speaker's, in registration order. Muted participants still hear translations.
    std::vector<CallParticipantPtr> get_translation_recipients(const ParticipantIdValue& speaker_id) const;
    // The recipients' distinct languages, in order of first occurrence.
    std::vector<LanguagePtr> get_target_languages(const ParticipantIdValue& speaker_id) const;

    // "participants_count", "connected_participants_count", "operators_count", "clients_count",
    // "assistants_count", "observers_count", from one snapshot.
    Json get_summary() const;
    std::size_t participants_count() const;
    std::size_t connected_participants_count() const;

private:
    using Entry = std::pair<std::string, CallParticipantPtr>;

    static std::string key_of(const ParticipantIdValue& participant_id);
    // Callers hold the lock.
    std::vector<Entry>::const_iterator find(const std::string& key) const;
    CallParticipantPtr get_by_key(const std::string& key) const;

    mutable std::recursive_mutex mutex_;
    std::vector<Entry> participants_;
};

}  // namespace quorvel::domain
