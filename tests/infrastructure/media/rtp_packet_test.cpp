/*
 * Pins down the RTP wire format in both directions and the errors for input that does not fit it.
 * Hand-written datagrams go through from_bytes, and the parsed fields are compared and serialised
 * again with to_bytes. Reading accepts CSRCs, an extension and padding, but these are not kept, so
 * writing yields the 12-byte header and the payload alone. Malformed datagrams raise
 * RtpPacketError, whereas field values out of range in the constructor raise ValueError.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "infrastructure/media/rtp_packet.hpp"
#include "tests/support/error_message.hpp"

using namespace quorvel;
using namespace quorvel::infrastructure;
using quorvel::testing::error_message;

namespace {

// Builds the 12 fixed bytes with sequence number, timestamp and SSRC set to values whose bytes
// differ, so a swapped byte order shows. The caller picks the first byte (version, padding,
// extension, CSRC count) and the second (marker, payload type).
Bytes header(std::uint8_t first, std::uint8_t second = 0x00) {
    return {first, second, 0x12, 0x34, 0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02, 0x03, 0x04};
}

// The left operand is a copy, so appending to it leaves the caller's bytes unchanged and several
// parts can be chained.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

TEST(RtpPacket, WritesTheFixedHeaderAndPayloadBigEndian) {
    const RtpPacket packet(8, 0xABCD, 0x01020304, 0xFFFFFFFF, Bytes{0xD5, 0xD5}, true);
    // 0x80 is version 2 with no other flag set, and 0x88 is the marker bit 0x80 combined with
    // payload type 8.
    const Bytes expected{0x80, 0x88, 0xAB, 0xCD, 0x01, 0x02, 0x03, 0x04, 0xFF, 0xFF, 0xFF, 0xFF, 0xD5, 0xD5};
    EXPECT_EQ(packet.to_bytes(), expected);
    EXPECT_EQ(RtpPacket::from_bytes(expected), packet);

    const RtpPacket plain(0, 0, 0, 0, Bytes{});
    EXPECT_EQ(plain.to_bytes(), (Bytes{0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_FALSE(plain.marker());
    EXPECT_EQ(plain.version(), 2);
}

TEST(RtpPacket, LargestFieldValuesSurviveTheRoundTrip) {
    // The wide fields are spelled LL, even for 0 and 1, because a braced list in a range-for needs
    // elements of one single type. 32768 and 2147483648 have just the top bit set, which would
    // expose a field handled as signed.
    for (const auto& [pt, seq, ts, ssrc] : {std::tuple{127, 65535, 4294967295LL, 4294967295LL},
                                            std::tuple{0, 0, 0LL, 0LL}, std::tuple{101, 32768, 2147483648LL, 1LL}}) {
        const RtpPacket packet(pt, seq, ts, ssrc, Bytes{1, 2, 3});
        const RtpPacket parsed = RtpPacket::from_bytes(packet.to_bytes());
        EXPECT_EQ(parsed, packet);
        EXPECT_EQ(parsed.sequence_number(), seq);
        EXPECT_EQ(parsed.timestamp(), static_cast<std::uint32_t>(ts));
        EXPECT_EQ(parsed.ssrc(), static_cast<std::uint32_t>(ssrc));
    }
}

TEST(RtpPacket, ParsesWhatPeersSendAndWritesBackOnlyHeaderAndPayload) {
    struct Case {
        const char* name;
        Bytes datagram;
        Bytes payload;
        bool marker;
        int payload_type;
    };
    const Bytes csrcs{0, 0, 0, 1, 0, 0, 0, 2};
    // In the first byte, 0x10 announces an extension, 0x20 padding, and the low four bits count
    // CSRCs of four bytes each. An extension's length is in 32-bit words after its own four-byte
    // header, and the last padding byte counts itself. In the final case the count 3 strips 0, 0,
    // 3 and leaves 4, 5.
    const Case cases[] = {
        {"bare header", header(0x80), {}, false, 0},
        {"marker and PT 8", header(0x80, 0x88) + Bytes{7}, {7}, true, 8},
        {"two CSRCs", header(0x82, 0x00) + csrcs + Bytes{9, 9}, {9, 9}, false, 0},
        {"extension of length 0", header(0x90, 0x60) + Bytes{0xBE, 0xDE, 0, 0} + Bytes{5}, {5}, false, 96},
        {"extension of one word", header(0x90) + Bytes{0xBE, 0xDE, 0, 1, 1, 2, 3, 4} + Bytes{6}, {6}, false, 0},
        {"padding of two", header(0xA0) + Bytes{1, 2, 3, 0, 2}, {1, 2, 3}, false, 0},
        {"padding eats the payload", header(0xA0) + Bytes{1, 2, 3}, {}, false, 0},
        {"CSRC, extension and padding", header(0xB1, 0x80) + Bytes{0, 0, 0, 7} + Bytes{0, 0, 0, 1, 9, 9, 9, 9} +
                                             Bytes{4, 5, 0, 0, 3},
         {4, 5}, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RtpPacket packet = RtpPacket::from_bytes(c.datagram);
        EXPECT_EQ(packet.payload(), c.payload);
        EXPECT_EQ(packet.marker(), c.marker);
        EXPECT_EQ(packet.payload_type(), c.payload_type);
        EXPECT_EQ(packet.sequence_number(), 0x1234);
        EXPECT_EQ(packet.timestamp(), 0xDEADBEEFu);
        EXPECT_EQ(packet.ssrc(), 0x01020304u);
        // The expected first byte is always 0x80: the flags and the CSRC count must disappear
        // along with the parts they announced, or the output would not parse.
        Bytes rewritten = header(0x80, static_cast<std::uint8_t>((c.marker ? 0x80 : 0) | c.payload_type)) + c.payload;
        EXPECT_EQ(packet.to_bytes(), rewritten);
    }
}

TEST(RtpPacket, RefusesMalformedDatagrams) {
    struct Case {
        Bytes datagram;
        const char* message;
    };
    // Each entry breaks one length or value rule, often by a single byte: 11 bytes for a header of
    // 12, or 7 for two CSRCs that need 8. The last entry has an empty extension and nothing after
    // it; reading its final 0 as a padding count would give the zero-length message instead.
    const Case cases[] = {
        {{}, "RTP packet is shorter than the fixed header."},
        {Bytes(11, 0x80), "RTP packet is shorter than the fixed header."},
        {header(0x40), "Unsupported RTP version."},
        {header(0x00), "Unsupported RTP version."},
        {header(0xC0), "Unsupported RTP version."},
        {header(0x81), "RTP packet contains an incomplete CSRC list."},
        {header(0x82) + Bytes{0, 0, 0, 1, 0, 0, 0}, "RTP packet contains an incomplete CSRC list."},
        {header(0x90) + Bytes{0xBE, 0xDE, 0}, "RTP extension header is incomplete."},
        {header(0x90) + Bytes{0xBE, 0xDE, 0, 2, 1, 2, 3, 4}, "RTP extension payload is incomplete."},
        {header(0xA0), "RTP padding is invalid."},
        {header(0xA0) + Bytes{1, 2, 0}, "RTP padding length cannot be zero."},
        {header(0xA0) + Bytes{1, 2, 4}, "RTP padding exceeds packet payload."},
        {header(0xB0) + Bytes{0xBE, 0xDE, 0, 0}, "RTP padding is invalid."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_message<RtpPacketError>([&] { RtpPacket::from_bytes(c.datagram); }), c.message)
            << ::testing::PrintToString(c.datagram);
    }
}

TEST(RtpPacket, ConstructorRefusesValuesOutsideTheirFields) {
    using Make = std::function<void()>;
    // Every bad value lies one step outside its field. The constructor has to take types wider
    // than the fields, otherwise 65536 or 4294967296 would wrap to 0 before it could be refused.
    const std::pair<Make, const char*> cases[] = {
        {[] { RtpPacket(128, 0, 0, 0, {}); }, "payload_type must be between 0 and 127."},
        {[] { RtpPacket(-1, 0, 0, 0, {}); }, "payload_type must be between 0 and 127."},
        {[] { RtpPacket(0, 65536, 0, 0, {}); }, "sequence_number must be between 0 and 65535."},
        {[] { RtpPacket(0, -1, 0, 0, {}); }, "sequence_number must be between 0 and 65535."},
        {[] { RtpPacket(0, 0, 4294967296LL, 0, {}); }, "timestamp must be between 0 and 4294967295."},
        {[] { RtpPacket(0, 0, -1, 0, {}); }, "timestamp must be between 0 and 4294967295."},
        {[] { RtpPacket(0, 0, 0, 4294967296LL, {}); }, "ssrc must be between 0 and 4294967295."},
    };
    for (const auto& [make, message] : cases) EXPECT_EQ(error_message<ValueError>(make), message);

    // The version is checked first and is a wire-format fault, not a plain value error.
    EXPECT_EQ(error_message<RtpPacketError>([] { RtpPacket(200, 0, 0, 0, {}, false, 1); }),
              "Only RTP version 2 is supported.");
}
