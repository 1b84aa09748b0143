#pragma once

#include <string>
#include <string_view>

namespace quorvel::backend {

// The number an outbound call dials, as the SIP gateway puts it into the request URI: digits with
// an optional leading "+", "00" read as "+", an international number held to E.164 (7 to 15 digits,
// no leading zero). Blanks, parentheses, hyphens and dots people type are dropped; a "tel:" prefix is
// cut; a SIP address is refused. Applying it to its own result changes nothing. Every refusal is a
// ValueError.
std::string normalize_remote_number(std::string_view remote_number);

}  // namespace quorvel::backend
