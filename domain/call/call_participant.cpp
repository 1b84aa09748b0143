/*
 * Holds one party's identity, language, metadata and audio flags. The create and restore factories
 * turn loose input into typed values and then pass through the constructor, whose checks apply to
 * direct construction as well. Role, name and id are fixed from then on, so they are read without
 * a lock; the flags are atomics, and language and metadata share the mutex. Whether the party may
 * send audio is computed from the flags and role whenever asked, not stored.
 */
#include "domain/call/call_participant.hpp"

#include <utility>

#include "common/errors.hpp"
#include "common/text.hpp"

namespace quorvel::domain {

namespace {

std::string checked_display_name(const std::string& name) {
    std::string stripped = text::strip(name);
    if (stripped.empty()) throw ValueError("display_name cannot be empty.");
    return stripped;
}

LanguagePtr checked_language(LanguagePtr language) {
    if (!language) throw TypeError("language must be an instance of Language.");
    return language;
}

// Null fails here; turning null into an empty object is left to optional_metadata, which create
// and restore run first.
Json checked_metadata(Json metadata) {
    if (!metadata.is_object()) throw TypeError("metadata must be a dictionary.");
    return metadata;
}

Json optional_metadata(const Json& metadata) {
    if (metadata.is_null()) return Json::object();
    if (!metadata.is_object()) throw TypeError("metadata must be a dictionary or None.");
    return metadata;
}

ParticipantRole parsed_role(const ParticipantRoleValue& role) {
    return role.resolve([](const std::string& text) { return ParticipantRole::from_value(text); });
}

}  // namespace

// Members are initialised in the order the class declares them, so a blank name is reported before
// a missing language, and a missing language before bad metadata.
CallParticipant::CallParticipant(ParticipantRole role, std::string display_name, LanguagePtr language,
                                 ParticipantId participant_id, Json metadata, bool is_connected, bool is_muted)
    : role_(role),
      display_name_(checked_display_name(display_name)),
      participant_id_(participant_id),
      connected_(is_connected),
      muted_(is_muted),
      language_(checked_language(std::move(language))),
      metadata_(checked_metadata(std::move(metadata))) {}

std::shared_ptr<CallParticipant> CallParticipant::create(const ParticipantRoleValue& role, std::string display_name,
                                                         const LanguageValue& language, const Json& metadata) {
    Json copied = optional_metadata(metadata);
    ParticipantRole parsed = parsed_role(role);
    LanguagePtr resolved = LanguageRegistry::resolve(language);
    // The flags are left to the constructor's defaults, both false, so a new participant cannot
    // send audio until connect is called.
    return std::make_shared<CallParticipant>(parsed, std::move(display_name), std::move(resolved),
                                             ParticipantId::create(), std::move(copied));
}

std::shared_ptr<CallParticipant> CallParticipant::restore(const ParticipantIdValue& participant_id,
                                                          const ParticipantRoleValue& role, std::string display_name,
                                                          const LanguageValue& language, const Json& metadata,
                                                          bool is_connected, bool is_muted) {
    // The stored id is parsed and kept, where create would draw a new one.
    ParticipantId id = participant_id.resolve([](const std::string& text) { return ParticipantId::restore(text); });
    Json copied = optional_metadata(metadata);
    ParticipantRole parsed = parsed_role(role);
    LanguagePtr resolved = LanguageRegistry::resolve(language);
    return std::make_shared<CallParticipant>(parsed, std::move(display_name), std::move(resolved), id,
                                             std::move(copied), is_connected, is_muted);
}

// The pointer is copied under the lock because change_language may replace it at the same moment.
LanguagePtr CallParticipant::language() const {
    std::lock_guard lock(mutex_);
    return language_;
}

bool CallParticipant::can_send_audio() const noexcept {
    return may_send_audio(connected_.load(), muted_.load());
}

// Takes the flags as arguments so that to_dict can apply the same rule to the values it has
// already read.
bool CallParticipant::may_send_audio(bool connected, bool muted) const noexcept {
    return connected && !muted && !role_.is_observer();
}

void CallParticipant::change_language(const LanguageValue& language) {
    // Resolved before locking: a failed lookup throws while language_ is still untouched, and the
    // lock covers only the swap.
    LanguagePtr resolved = LanguageRegistry::resolve(language);
    std::lock_guard lock(mutex_);
    language_ = std::move(resolved);
}

void CallParticipant::set_metadata(std::string_view key, Json value) {
    std::string stripped = text::strip(key);
    if (stripped.empty()) throw ValueError("Metadata key cannot be empty.");
    std::lock_guard lock(mutex_);
    // An existing key is overwritten. As keys are trimmed, " note " and "note" name the same
    // entry.
    metadata_[stripped] = std::move(value);
}

Json CallParticipant::get_metadata() const {
    std::lock_guard lock(mutex_);
    return metadata_;
}

Json CallParticipant::to_dict() const {
    LanguagePtr language;
    Json metadata;
    {
        // Both copies are made under one lock, so the language and metadata belong to the same
        // moment; the output is then built without holding up other threads.
        std::lock_guard lock(mutex_);
        language = language_;
        metadata = metadata_;
    }
    // One reading of each flag, so that can_send_audio agrees with the flags next to it.
    bool connected = connected_.load();
    bool muted = muted_.load();
    Json out = Json::object();
    out["participant_id"] = participant_id_as_string();
    out["role"] = std::string(role_.value());
    out["display_name"] = display_name_;
    out["language"] = language->display_name();
    out["language_code"] = language->code();
    out["is_connected"] = connected;
    out["is_muted"] = muted;
    out["can_send_audio"] = may_send_audio(connected, muted);
    out["metadata"] = std::move(metadata);
    return out;
}

}  // namespace quorvel::domain
