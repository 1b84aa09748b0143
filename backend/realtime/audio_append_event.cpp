/*
 * Assembles one JSON audio message by appending fixed text around the type and the base64 of the
 * samples.
 */
#include "backend/realtime/audio_append_event.hpp"

#include "common/base64.hpp"

namespace quorvel::backend {

void write_audio_append_event(std::string& out, std::string_view type, ByteView pcm16) {
    constexpr std::string_view head = R"({"type":")";
    constexpr std::string_view middle = R"(","audio":")";
    constexpr std::string_view tail = R"("})";
    out.clear();
    // Base64 writes 4 characters per started group of 3 bytes: 640 bytes give 214 * 4 = 856.
    out.reserve(head.size() + type.size() + middle.size() + (pcm16.size() + 2) / 3 * 4 + tail.size());
    out.append(head).append(type).append(middle);
    base64_encode_append(out, std::string_view(reinterpret_cast<const char*>(pcm16.data()), pcm16.size()));
    out.append(tail);
}

}  // namespace quorvel::backend
