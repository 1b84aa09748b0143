#pragma once

// The texts of the call details window, built from one call record alone: the overview's values and
// the plain texts of the transcript, technical and events tabs. Kept apart from the window so that
// each text can be read exactly.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/api/models.hpp"

namespace quorvel::desktop::call_details {

// The telephony object's, then the metadata's number keys; "—" when none holds a value.
std::string remote_number(const CallDto& call);

// "RU → DE" from the call's language texts, "—" for an empty one.
std::string language_pair(const CallDto& call);

// The eleven overview cards, name and value, in their order.
std::vector<std::pair<std::string, std::string>> overview(const CallDto& call);

std::string transcript_text(const CallDto& call);
std::string technical_text(const CallDto& call);
std::string events_text(const CallDto& call);

// The recording value's text, when the call names one.
std::optional<std::string> recording_value(const CallDto& call);

}  // namespace quorvel::desktop::call_details
