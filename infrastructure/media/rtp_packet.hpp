#pragma once

#include <cstdint>
#include <span>

#include "common/bytes.hpp"
#include "common/errors.hpp"

namespace quorvel::infrastructure {

// A datagram that is not a well-formed RTP version 2 packet.
class RtpPacketError : public ValueError {
public:
    using ValueError::ValueError;
};

// One RTP packet (RFC 3550, version 2): the fixed header and the payload. CSRC lists, header
// extensions and padding are accepted when parsing and never written.
class RtpPacket {
public:
    static constexpr int RTP_VERSION = 2;
    static constexpr std::size_t HEADER_SIZE = 12;

    // Wide integer parameters so that an out-of-range value is refused instead of silently wrapped.
    RtpPacket(std::int64_t payload_type, std::int64_t sequence_number, std::int64_t timestamp, std::int64_t ssrc,
              Bytes payload, bool marker = false, std::int64_t version = RTP_VERSION);

    static RtpPacket from_bytes(ByteView data);
    Bytes to_bytes() const;
    // Writes the fixed header (version 2, no padding, extension or CSRC) at the start of `out`,
    // which holds at least HEADER_SIZE bytes, so that a sender can reuse one packet buffer.
    static void write_header(std::span<std::uint8_t> out, int payload_type, bool marker, std::uint16_t sequence_number,
                             std::uint32_t timestamp, std::uint32_t ssrc);

    int payload_type() const { return payload_type_; }
    std::uint16_t sequence_number() const { return sequence_number_; }
    std::uint32_t timestamp() const { return timestamp_; }
    std::uint32_t ssrc() const { return ssrc_; }
    const Bytes& payload() const { return payload_; }
    bool marker() const { return marker_; }
    int version() const { return version_; }

    friend bool operator==(const RtpPacket&, const RtpPacket&) = default;

private:
    int payload_type_;
    std::uint16_t sequence_number_;
    std::uint32_t timestamp_;
    std::uint32_t ssrc_;
    Bytes payload_;
    bool marker_;
    int version_;
};

}  // namespace quorvel::infrastructure
