#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "domain/call/participant_id.hpp"
#include "domain/call/participant_role.hpp"
#include "domain/call/value_or_text.hpp"
#include "domain/languages/language.hpp"
#include "domain/languages/language_registry.hpp"

namespace quorvel::domain {

using ParticipantIdValue = ValueOrText<ParticipantId>;
using ParticipantRoleValue = ValueOrText<ParticipantRole>;

// One person's or agent's part in one call. Shared: the participant manager hands out the object
// itself, and request threads, the audio WebSocket and turn processing read and set its flags and
// language concurrently, so the flags are atomic and the language and metadata sit behind a lock.
class CallParticipant {
public:
    // Checks: display_name trimmed and not empty ("display_name cannot be empty."), a language
    // ("language must be an instance of Language."), metadata a JSON object ("metadata must be a
    // dictionary."), which is copied.
    CallParticipant(ParticipantRole role, std::string display_name, LanguagePtr language,
                    ParticipantId participant_id = ParticipantId::create(), Json metadata = Json::object(),
                    bool is_connected = false, bool is_muted = false);

    CallParticipant(const CallParticipant&) = delete;
    CallParticipant& operator=(const CallParticipant&) = delete;

    // A new participant, disconnected and unmuted. Checked in this order: metadata (null gives an
    // empty object), role, language, then the construction checks.
    static std::shared_ptr<CallParticipant> create(const ParticipantRoleValue& role, std::string display_name,
                                                   const LanguageValue& language, const Json& metadata = nullptr);

    // A stored participant: the id first, then as create, keeping both flags.
    static std::shared_ptr<CallParticipant> restore(const ParticipantIdValue& participant_id,
                                                    const ParticipantRoleValue& role, std::string display_name,
                                                    const LanguageValue& language, const Json& metadata = nullptr,
                                                    bool is_connected = false, bool is_muted = false);

    const ParticipantId& participant_id() const noexcept { return participant_id_; }
    ParticipantRole role() const noexcept { return role_; }
    const std::string& display_name() const noexcept { return display_name_; }
    LanguagePtr language() const;
    bool is_connected() const noexcept { return connected_.load(); }
    bool is_muted() const noexcept { return muted_.load(); }

    std::string participant_id_as_string() const { return participant_id_.as_string(); }
    std::string_view role_as_string() const noexcept { return role_.value(); }
    std::string language_code() const { return language()->code(); }
    std::string language_name() const { return language()->display_name(); }
    // Connected, not muted and not an observer.
    bool can_send_audio() const noexcept;

    void connect() noexcept { connected_.store(true); }
    void disconnect() noexcept { connected_.store(false); }
    void mute() noexcept { muted_.store(true); }
    void unmute() noexcept { muted_.store(false); }

    // The catalogue's errors leave the participant unchanged.
    void change_language(const LanguageValue& language);

    // The key is trimmed; an empty key is a ValueError "Metadata key cannot be empty.".
    void set_metadata(std::string_view key, Json value);
    Json get_metadata() const;

    Json to_dict() const;

private:
    bool may_send_audio(bool connected, bool muted) const noexcept;

    const ParticipantRole role_;
    const std::string display_name_;
    const ParticipantId participant_id_;
    std::atomic<bool> connected_;
    std::atomic<bool> muted_;
    mutable std::mutex mutex_;  // language_ and metadata_
    LanguagePtr language_;
    Json metadata_;
};

using CallParticipantPtr = std::shared_ptr<CallParticipant>;

}  // namespace quorvel::domain
