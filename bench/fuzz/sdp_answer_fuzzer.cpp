// libFuzzer target: the SDP answer reader on arbitrary text.
#include <cstdlib>
#include <string_view>

#include "infrastructure/media/sdp_answer.hpp"

using namespace quorvel;
using namespace quorvel::infrastructure;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const SipRemoteMedia media = parse_remote_sdp(std::string_view(reinterpret_cast<const char*>(data), size));
        const auto& name = media.codec().name();
        // An answer the reader accepts must name one of these two codecs and give a usable port
        // and host; anything else aborts, which libFuzzer records as a crash.
        if (name != "PCMU" && name != "PCMA") std::abort();
        if (media.port() < 1 || media.port() > 65535 || media.host().empty()) std::abort();
    } catch (const SipMediaError&) {
    } catch (const ValueError&) {
    }
    return 0;
}
