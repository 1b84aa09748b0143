#pragma once

#include <string>
#include <string_view>

#include "common/uuid.hpp"

namespace quorvel::domain::detail {

// Reads id text that came from outside: stripped, then any written form of a UUID. `label` names
// the id in the messages ("Call ID cannot be empty.", "Call ID must contain a valid UUID.").
Uuid parse_id_text(std::string_view text, std::string_view label);

}  // namespace quorvel::domain::detail
