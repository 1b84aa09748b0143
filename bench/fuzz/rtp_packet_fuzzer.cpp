// libFuzzer target: RtpPacket::from_bytes on arbitrary datagrams.
#include <cstdlib>

#include "infrastructure/media/rtp_packet.hpp"

using namespace quorvel;
using namespace quorvel::infrastructure;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const RtpPacket packet = RtpPacket::from_bytes(ByteView(data, size));
        if (packet.payload().size() + RtpPacket::HEADER_SIZE > size) std::abort();
        // What we write back parses to the same packet.
        const Bytes written = packet.to_bytes();
        if (!(RtpPacket::from_bytes(written) == packet)) std::abort();
    } catch (const RtpPacketError&) {
    }
    return 0;
}
