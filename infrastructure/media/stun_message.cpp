/*
 * Encodes a STUN Binding request and decodes the reply into the public IPv4 address and port the
 * server saw. The caller draws a random transaction id, sends the request built from it, and
 * passes each received datagram with the same id to the parser. A datagram must match both the
 * cookie and that id before its type or attributes can produce an endpoint or an error.
 */
#include "infrastructure/media/stun_message.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>

#include "infrastructure/media/rtp_transport_error.hpp"

namespace quorvel::infrastructure::stun {

namespace {

// Network byte order. There is no bounds check, so the caller must have made sure that offset + 1
// lies inside the data.
std::uint16_t read_u16(ByteView data, std::size_t offset) {
    return static_cast<std::uint16_t>((data[offset] << 8) | data[offset + 1]);
}

void put_u16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

void put_u32(Bytes& out, std::uint32_t v) {
    put_u16(out, static_cast<std::uint16_t>(v >> 16));
    put_u16(out, static_cast<std::uint16_t>(v));
}

// nullopt when the attribute value is not an IPv4 address (short value or another family).
std::optional<RtpPublicEndpoint> decode_address(ByteView value, bool xored) {
    // The value holds a reserved byte, the family, two port bytes and four address bytes, hence
    // the minimum of 8.
    if (value.size() < 8 || value[1] != 0x01) return std::nullopt;
    std::uint16_t port = read_u16(value, 2);
    std::uint8_t address[4] = {value[4], value[5], value[6], value[7]};
    if (xored) {
        // The port is masked with the cookie's upper half, 0x2112: 0xA147 on the wire becomes
        // 0x8055, port 32853. The address bytes are masked with 0x21, 0x12, 0xA4 and 0x42 in turn.
        port ^= static_cast<std::uint16_t>(MAGIC_COOKIE >> 16);
        for (int i = 0; i < 4; ++i) address[i] ^= static_cast<std::uint8_t>(MAGIC_COOKIE >> (24 - 8 * i));
    }
    const std::string host = std::to_string(address[0]) + "." + std::to_string(address[1]) + "." +
                             std::to_string(address[2]) + "." + std::to_string(address[3]);
    return RtpPublicEndpoint(host, port);
}

}  // namespace

TransactionId random_transaction_id() {
    TransactionId id{};
    std::size_t filled = 0;
    while (filled < id.size()) {
        // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
        // continues from what is already filled.
        const ssize_t n = getrandom(id.data() + filled, id.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        filled += static_cast<std::size_t>(n);
    }
    return id;
}

Bytes binding_request(const TransactionId& transaction_id) {
    Bytes out;
    out.reserve(HEADER_SIZE);
    put_u16(out, BINDING_REQUEST);
    // The length field excludes the header, so a request without attributes carries 0.
    put_u16(out, 0);
    put_u32(out, MAGIC_COOKIE);
    out.insert(out.end(), transaction_id.begin(), transaction_id.end());
    return out;
}

std::optional<RtpPublicEndpoint> parse_binding_response(ByteView datagram, const TransactionId& transaction_id) {
    if (datagram.size() < HEADER_SIZE) return std::nullopt;
    const std::uint16_t type = read_u16(datagram, 0);
    const std::uint16_t length = read_u16(datagram, 2);
    const std::uint32_t cookie = (std::uint32_t{read_u16(datagram, 4)} << 16) | read_u16(datagram, 6);
    if (cookie != MAGIC_COOKIE) return std::nullopt;
    if (!std::equal(transaction_id.begin(), transaction_id.end(), datagram.begin() + 8)) return std::nullopt;
    // Tested only after the transaction id matched, so an error reply to some other request is
    // ignored instead of ending this discovery.
    if (type == BINDING_ERROR) throw RtpTransportError("STUN server returned Binding Error Response.");
    if (type != BINDING_SUCCESS) return std::nullopt;

    // Takes the smaller of the declared and the received size, so that neither a too large length
    // field nor trailing bytes are read as attributes.
    const std::size_t end = std::min<std::size_t>(datagram.size(), HEADER_SIZE + length);
    std::size_t offset = HEADER_SIZE;
    while (offset + 4 <= end) {
        const std::uint16_t attribute = read_u16(datagram, offset);
        const std::size_t value_length = read_u16(datagram, offset + 2);
        const std::size_t value_start = offset + 4;
        if (value_start + value_length > end) return std::nullopt;
        if (attribute == ATTR_XOR_MAPPED_ADDRESS || attribute == ATTR_MAPPED_ADDRESS) {
            auto endpoint =
                decode_address(datagram.subspan(value_start, value_length), attribute == ATTR_XOR_MAPPED_ADDRESS);
            if (endpoint) return endpoint;
        }
        // Values are padded to 4 bytes, and the length field leaves the padding out: a 5-byte
        // value advances by 8. Past the end, the loop condition stops the walk.
        offset = value_start + ((value_length + 3) / 4) * 4;
    }
    throw RtpTransportError("STUN response does not contain MAPPED-ADDRESS or XOR-MAPPED-ADDRESS.");
}

}  // namespace quorvel::infrastructure::stun
