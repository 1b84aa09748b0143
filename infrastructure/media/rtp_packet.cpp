/*
 * Turns RTP packets into datagrams and back. The constructor checks every field's range, and
 * from_bytes ends in it too, so a packet that exists can be written without further checks.
 * Parsing moves header_end forward past the optional parts and payload_end back over the padding;
 * what lies between them is copied as the payload.
 */
#include "infrastructure/media/rtp_packet.hpp"

#include <algorithm>
#include <string>

namespace quorvel::infrastructure {

namespace {

void check_range(std::int64_t value, std::int64_t max, const char* field) {
    if (value < 0 || value > max) {
        throw ValueError(std::string(field) + " must be between 0 and " + std::to_string(max) + ".");
    }
}

// Both readers take the most significant byte first and check no bounds; from_bytes compares the
// size before each use.
std::uint32_t read_u32(ByteView data, std::size_t offset) {
    return (std::uint32_t{data[offset]} << 24) | (std::uint32_t{data[offset + 1]} << 16) |
           (std::uint32_t{data[offset + 2]} << 8) | std::uint32_t{data[offset + 3]};
}

std::uint16_t read_u16(ByteView data, std::size_t offset) {
    return static_cast<std::uint16_t>((data[offset] << 8) | data[offset + 1]);
}

}  // namespace

RtpPacket::RtpPacket(std::int64_t payload_type, std::int64_t sequence_number, std::int64_t timestamp,
                     std::int64_t ssrc, Bytes payload, bool marker, std::int64_t version) {
    // A wrong version throws RtpPacketError, a field out of range plain ValueError; catching
    // ValueError covers both.
    if (version != RTP_VERSION) throw RtpPacketError("Only RTP version 2 is supported.");
    check_range(payload_type, 127, "payload_type");
    check_range(sequence_number, 65535, "sequence_number");
    check_range(timestamp, 0xFFFFFFFFLL, "timestamp");
    check_range(ssrc, 0xFFFFFFFFLL, "ssrc");
    payload_type_ = static_cast<int>(payload_type);
    sequence_number_ = static_cast<std::uint16_t>(sequence_number);
    timestamp_ = static_cast<std::uint32_t>(timestamp);
    ssrc_ = static_cast<std::uint32_t>(ssrc);
    payload_ = std::move(payload);
    marker_ = marker;
    version_ = static_cast<int>(version);
}

Bytes RtpPacket::to_bytes() const {
    Bytes out(HEADER_SIZE + payload_.size());
    write_header(out, payload_type_, marker_, sequence_number_, timestamp_, ssrc_);
    std::copy(payload_.begin(), payload_.end(), out.begin() + static_cast<std::ptrdiff_t>(HEADER_SIZE));
    return out;
}

void RtpPacket::write_header(std::span<std::uint8_t> out, int payload_type, bool marker,
                             std::uint16_t sequence_number, std::uint32_t timestamp, std::uint32_t ssrc) {
    // 2 << 6 = 0x80: the version fills the top two bits, and the padding, extension and CSRC count
    // bits stay 0.
    out[0] = static_cast<std::uint8_t>(RTP_VERSION << 6);
    // The marker is the top bit above the 7-bit type: type 8 gives 0x08, or 0x88 with the marker.
    out[1] = static_cast<std::uint8_t>((marker ? 0x80 : 0x00) | (payload_type & 0x7F));
    out[2] = static_cast<std::uint8_t>(sequence_number >> 8);
    out[3] = static_cast<std::uint8_t>(sequence_number);
    for (int i = 0; i < 4; ++i) {
        out[4 + i] = static_cast<std::uint8_t>(timestamp >> (24 - 8 * i));
        out[8 + i] = static_cast<std::uint8_t>(ssrc >> (24 - 8 * i));
    }
}

RtpPacket RtpPacket::from_bytes(ByteView data) {
    if (data.size() < HEADER_SIZE) throw RtpPacketError("RTP packet is shorter than the fixed header.");
    const std::uint8_t first = data[0];
    const std::uint8_t second = data[1];
    const std::uint16_t sequence = read_u16(data, 2);
    const std::uint32_t timestamp = read_u32(data, 4);
    const std::uint32_t ssrc = read_u32(data, 8);

    if ((first >> 6) != RTP_VERSION) throw RtpPacketError("Unsupported RTP version.");
    const bool has_padding = (first & 0x20) != 0;
    const bool has_extension = (first & 0x10) != 0;
    const std::size_t csrc_count = first & 0x0F;
    const bool marker = (second & 0x80) != 0;
    const int payload_type = second & 0x7F;

    // Each CSRC entry takes 4 bytes: a count of 2 moves the end of the header from 12 to 20.
    std::size_t header_end = HEADER_SIZE + 4 * csrc_count;
    if (data.size() < header_end) throw RtpPacketError("RTP packet contains an incomplete CSRC list.");

    if (has_extension) {
        // The size is known to reach header_end here, so the unsigned subtraction cannot wrap.
        if (data.size() - header_end < 4) throw RtpPacketError("RTP extension header is incomplete.");
        // The length counts 32-bit words after the extension's own 4 bytes: 3 words skip 4 + 12 =
        // 16 bytes.
        const std::size_t words = read_u16(data, header_end + 2);
        header_end += 4;
        if (data.size() - header_end < 4 * words) throw RtpPacketError("RTP extension payload is incomplete.");
        header_end += 4 * words;
    }

    std::size_t payload_end = data.size();
    if (has_padding) {
        // With nothing after the header, the last byte would belong to the header and be misread
        // as a padding length.
        if (payload_end == header_end) throw RtpPacketError("RTP padding is invalid.");
        // The last byte counts the padding including itself, hence never 0. A value of 4 removes 4
        // bytes; one equal to all that remains leaves an empty payload.
        const std::size_t padding = data.back();
        if (padding == 0) throw RtpPacketError("RTP padding length cannot be zero.");
        if (padding > payload_end - header_end) throw RtpPacketError("RTP padding exceeds packet payload.");
        payload_end -= padding;
    }

    return RtpPacket(payload_type, sequence, timestamp, ssrc,
                     Bytes(data.begin() + static_cast<std::ptrdiff_t>(header_end),
                           data.begin() + static_cast<std::ptrdiff_t>(payload_end)),
                     marker);
}

}  // namespace quorvel::infrastructure
