#pragma once

#include <optional>
#include <string_view>

#include "infrastructure/media/sip_media_error.hpp"
#include "infrastructure/media/sip_remote_media.hpp"

namespace quorvel::infrastructure {

// Reads the SDP of a successful SIP answer: the audio section's (or else the session's) IPv4
// connection address, the audio port, the first G.711 codec in the answerer's order and the
// telephone-event/8000 payload type. Only "m=", "c=IN IP4 " and "a=rtpmap:" lines matter.
// Faults are SipMediaError; a G.711 entry with a payload type outside 0..127 is the codec's ValueError.
SipRemoteMedia parse_remote_sdp(std::optional<std::string_view> sdp);

}  // namespace quorvel::infrastructure
