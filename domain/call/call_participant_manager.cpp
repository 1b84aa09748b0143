/*
 * Keeps a call's participants in registration order, each under its canonical id text, and works
 * out who may speak and who needs a translation. Lookups go through key_of and a linear search
 * under the lock, then hand out the shared participant, whose flags are changed on the object
 * itself. For a speaker, resolve_speaker vets the sender, get_translation_recipients picks the
 * listeners, and get_target_languages reduces them to distinct languages. Where both locks are
 * needed, the manager's is taken before a participant's; keep that order.
 */
#include "domain/call/call_participant_manager.hpp"

#include <algorithm>

#include "common/errors.hpp"
#include "common/text.hpp"

namespace quorvel::domain {

namespace {

ParticipantRole parsed_role(const ParticipantRoleValue& role) {
    return role.resolve([](const std::string& text) { return ParticipantRole::from_value(text); });
}

std::string quoted_role(ParticipantRole role) {
    return text::quoted(role.value());
}

}  // namespace

// Ids are compared as text, so input is parsed and printed again to give each written form of a
// UUID one key. Blank text is caught first to give an error naming participant_id.
std::string CallParticipantManager::key_of(const ParticipantIdValue& participant_id) {
    if (!participant_id.is_text()) return participant_id.value().as_string();
    std::string stripped = text::strip(participant_id.text());
    if (stripped.empty()) throw ValueError("participant_id cannot be empty.");
    return ParticipantId::restore(stripped).as_string();
}

// Callers hold the lock, and keep it for as long as they use the iterator: adding or erasing an
// entry can invalidate it.
std::vector<CallParticipantManager::Entry>::const_iterator CallParticipantManager::find(const std::string& key) const {
    return std::find_if(participants_.begin(), participants_.end(),
                        [&](const Entry& entry) { return entry.first == key; });
}

CallParticipantPtr CallParticipantManager::get_by_key(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = find(key);
    if (it == participants_.end()) throw NotFoundError("Participant was not found: " + key + ".");
    return it->second;
}

void CallParticipantManager::register_participant(CallParticipantPtr participant) {
    if (!participant) throw TypeError("participant must be an instance of CallParticipant.");
    std::string key = participant->participant_id_as_string();
    std::lock_guard lock(mutex_);
    // The duplicate check, the role check and the insertion share one lock; otherwise two threads
    // could both find a role free and fill it twice.
    if (find(key) != participants_.end()) throw ValueError("Participant is already registered: " + key + ".");
    ParticipantRole role = participant->role();
    // Observers may be many, while each other role is filled once. A second client is refused even
    // under a new id; a second observer with a new id is accepted.
    if (!role.is_observer()) {
        bool taken = std::any_of(participants_.begin(), participants_.end(),
                                 [&](const Entry& entry) { return entry.second->role() == role; });
        if (taken) {
            throw ValueError("Only one participant with role " + quoted_role(role) + " can be registered.");
        }
    }
    participants_.emplace_back(std::move(key), std::move(participant));
}

bool CallParticipantManager::contains(const ParticipantIdValue& participant_id) const {
    std::string key = key_of(participant_id);
    std::lock_guard lock(mutex_);
    return find(key) != participants_.end();
}

CallParticipantPtr CallParticipantManager::get(const ParticipantIdValue& participant_id) const {
    return get_by_key(key_of(participant_id));
}

// Demands exactly one match. Since registration keeps other roles single, the StateError concerns
// observers: with two registered, asking for the observer role fails, and list_by_role is the call
// to use.
CallParticipantPtr CallParticipantManager::get_by_role(const ParticipantRoleValue& role) const {
    ParticipantRole parsed = parsed_role(role);
    std::vector<CallParticipantPtr> matching = list_by_role(parsed);
    if (matching.empty()) throw NotFoundError("Participant with role " + quoted_role(parsed) + " was not found.");
    if (matching.size() > 1) throw StateError("More than one participant has role " + quoted_role(parsed) + ".");
    return matching.front();
}

// Returns a new vector of shared pointers, so callers can iterate without the lock while
// participants are added or removed.
std::vector<CallParticipantPtr> CallParticipantManager::list_participants() const {
    std::lock_guard lock(mutex_);
    std::vector<CallParticipantPtr> out;
    out.reserve(participants_.size());
    for (const auto& entry : participants_) out.push_back(entry.second);
    return out;
}

std::vector<CallParticipantPtr> CallParticipantManager::list_connected() const {
    std::lock_guard lock(mutex_);
    std::vector<CallParticipantPtr> out;
    for (const auto& entry : participants_) {
        if (entry.second->is_connected()) out.push_back(entry.second);
    }
    return out;
}

std::vector<CallParticipantPtr> CallParticipantManager::list_by_role(const ParticipantRoleValue& role) const {
    ParticipantRole parsed = parsed_role(role);
    std::lock_guard lock(mutex_);
    std::vector<CallParticipantPtr> out;
    for (const auto& entry : participants_) {
        if (entry.second->role() == parsed) out.push_back(entry.second);
    }
    return out;
}

// Const because the list itself does not change, only the participant it points to. The lock is
// released once get returns, and the returned pointer keeps the participant alive even if it is
// removed meanwhile. Connecting twice has no further effect. The three methods below follow the
// same pattern.
CallParticipantPtr CallParticipantManager::connect(const ParticipantIdValue& participant_id) const {
    CallParticipantPtr participant = get(participant_id);
    participant->connect();
    return participant;
}

CallParticipantPtr CallParticipantManager::disconnect(const ParticipantIdValue& participant_id) const {
    CallParticipantPtr participant = get(participant_id);
    participant->disconnect();
    return participant;
}

CallParticipantPtr CallParticipantManager::mute(const ParticipantIdValue& participant_id) const {
    CallParticipantPtr participant = get(participant_id);
    participant->mute();
    return participant;
}

CallParticipantPtr CallParticipantManager::unmute(const ParticipantIdValue& participant_id) const {
    CallParticipantPtr participant = get(participant_id);
    participant->unmute();
    return participant;
}

// With require_disconnected false a connected participant is dropped as it is, its flag left set.
// Removal frees the role, so another operator or client can then be registered.
CallParticipantPtr CallParticipantManager::remove(const ParticipantIdValue& participant_id, bool require_disconnected) {
    std::string key = key_of(participant_id);
    std::lock_guard lock(mutex_);
    auto it = find(key);
    if (it == participants_.end()) throw NotFoundError("Participant was not found: " + key + ".");
    if (require_disconnected && it->second->is_connected()) {
        throw StateError("Connected participant cannot be removed. Disconnect the participant first.");
    }
    // Copied before the erase, which destroys the entry and invalidates the iterator.
    CallParticipantPtr removed = it->second;
    participants_.erase(it);
    return removed;
}

// The order of the checks decides the message: a participant both disconnected and muted is
// reported as disconnected.
CallParticipantPtr CallParticipantManager::resolve_speaker(const ParticipantIdValue& participant_id) const {
    CallParticipantPtr participant = get(participant_id);
    if (!participant->is_connected()) throw StateError("Disconnected participant cannot send audio.");
    if (participant->is_muted()) throw StateError("Muted participant cannot send audio.");
    // Once the two flags have passed, this catches observers. It also reads the flags again, so a
    // mute arriving since the checks above still stops the speaker, with this more general
    // message.
    if (!participant->can_send_audio()) throw StateError("Participant is not allowed to send audio.");
    return participant;
}

// Recipients are connected, are neither the speaker nor an assistant, and use another language.
// Suppose an "en" operator speaks while a "de" client, an "fr" observer and an "en" observer are
// connected: the client and the "fr" observer are returned. Being muted does not exclude a
// listener, as it concerns only sending. Errors from resolve_speaker pass through, and an empty
// result means nobody needs a translation.
std::vector<CallParticipantPtr> CallParticipantManager::get_translation_recipients(
    const ParticipantIdValue& speaker_id) const {
    CallParticipantPtr speaker = resolve_speaker(speaker_id);
    // Read once, so that all listeners are compared with the same language even if the speaker
    // switches during the loop.
    std::string speaker_code = speaker->language_code();
    std::lock_guard lock(mutex_);
    std::vector<CallParticipantPtr> out;
    for (const auto& [key, participant] : participants_) {
        if (!participant->is_connected() || participant->participant_id() == speaker->participant_id() ||
            participant->role().is_assistant() || participant->language_code() == speaker_code) {
            continue;
        }
        out.push_back(participant);
    }
    return out;
}

// Keeps one entry per language code, in the order of the first recipient using it. Recipients with
// "de", "fr" and "de" give "de" and "fr", so a language shared by several listeners is listed
// once.
std::vector<LanguagePtr> CallParticipantManager::get_target_languages(const ParticipantIdValue& speaker_id) const {
    std::vector<LanguagePtr> out;
    for (const auto& recipient : get_translation_recipients(speaker_id)) {
        // Held in a local so that the duplicate test and the insertion see the same language, even
        // if the recipient changes it in between.
        LanguagePtr language = recipient->language();
        bool seen = std::any_of(out.begin(), out.end(),
                                [&](const LanguagePtr& kept) { return kept->code() == language->code(); });
        if (!seen) out.push_back(std::move(language));
    }
    return out;
}

// Counts all figures in one pass under the lock, so they describe the same list, and builds the
// JSON after releasing it. Role counts include disconnected participants.
Json CallParticipantManager::get_summary() const {
    std::size_t total = 0, connected = 0, operators = 0, clients = 0, assistants = 0, observers = 0;
    {
        std::lock_guard lock(mutex_);
        for (const auto& entry : participants_) {
            const CallParticipant& participant = *entry.second;
            ++total;
            if (participant.is_connected()) ++connected;
            switch (participant.role()) {
                case ParticipantRole::OPERATOR:
                    ++operators;
                    break;
                case ParticipantRole::CLIENT:
                    ++clients;
                    break;
                case ParticipantRole::ASSISTANT:
                    ++assistants;
                    break;
                case ParticipantRole::OBSERVER:
                    ++observers;
                    break;
            }
        }
    }
    Json out = Json::object();
    out["participants_count"] = total;
    out["connected_participants_count"] = connected;
    out["operators_count"] = operators;
    out["clients_count"] = clients;
    out["assistants_count"] = assistants;
    out["observers_count"] = observers;
    return out;
}

std::size_t CallParticipantManager::participants_count() const {
    std::lock_guard lock(mutex_);
    return participants_.size();
}

// The lock keeps the list stable while counting, but not the flags, which may change at any time;
// the figure is a snapshot.
std::size_t CallParticipantManager::connected_participants_count() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(participants_.begin(), participants_.end(),
                                                  [](const Entry& entry) { return entry.second->is_connected(); }));
}

}  // namespace quorvel::domain
