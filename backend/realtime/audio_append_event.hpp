#pragma once

#include <string>
#include <string_view>

#include "common/bytes.hpp"

namespace quorvel::backend {

// The client event that streams a piece of audio to the realtime service,
// {"type":"<type>","audio":"<standard base64 of the PCM>"}, written into `out` (replacing what it
// held, keeping its capacity) without building a JSON object: a session sends fifty of these per
// second for as long as a call lasts. The text is byte for byte the compact JSON of that object;
// `type` must be plain ASCII that JSON writes unescaped (the event names are).
void write_audio_append_event(std::string& out, std::string_view type, ByteView pcm16);

}  // namespace quorvel::backend
