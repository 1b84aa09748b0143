// libFuzzer target: the STUN Binding response reader. The awaited transaction id is taken from the
// datagram itself, so that inputs get past the header checks into the attribute walk.
#include <algorithm>
#include <cstdlib>

#include "infrastructure/media/rtp_transport_error.hpp"
#include "infrastructure/media/stun_message.hpp"

using namespace quorvel;
using namespace quorvel::infrastructure;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    stun::TransactionId id{};
    if (size >= stun::HEADER_SIZE) std::copy(data + 8, data + 20, id.begin());
    try {
        const auto endpoint = stun::parse_binding_response(ByteView(data, size), id);
        if (endpoint && (endpoint->port() < 1 || endpoint->port() > 65535 || endpoint->host().empty())) std::abort();
    } catch (const RtpTransportError&) {
    } catch (const ValueError&) {
    }
    return 0;
}
