#pragma once

// How the call views name a call's state, languages, translation mode and duration.

#include <QtCore/QString>

#include <optional>
#include <string>

#include "desktop/api/models.hpp"

namespace quorvel::desktop {

// A state as the call views compare it: trimmed and lower-cased.
std::string call_state_of(const CallDto& call);

// The state badge's label: "Connected" for "active", "On Hold" for "paused"; a state without a
// label shows its own text, an empty one "Unknown".
QString call_state_label(const std::string& state);

// The phase line for a state.
QString call_phase_text(const std::string& state);

// The one name of a language on every screen ("Русский", "Немецкий", ...) for its code or any of its
// names; a value without a label is shown trimmed as it came, an empty one as "—".
QString call_language_label(const std::string& value);

// The call's translation mode, trimmed, or failing that its metadata's "translation_mode" or
// "requested_translation_mode"; empty when none is there.
std::string call_translation_mode_value(const CallDto& call);

// The call window's mode text: "Realtime", "Classic", or the mode itself; "—" without one.
QString call_window_mode_text(const CallDto& call);

// Minutes and seconds, and from one hour on hours, minutes and seconds: "00:59", "01:02:03".
QString call_duration_text(long long seconds);

// Whole seconds from "started_at" to "ended_at" or to `now`; 0 without a start.
long long call_duration_seconds(const CallDto& call, Instant now);

// A text of the call's metadata, trimmed; empty when absent or not text.
std::string metadata_text(const CallDto& call, const char* key);

// "telephony" text of the call, or empty.
std::string telephony_text(const CallDto& call, const char* key);

}  // namespace quorvel::desktop
