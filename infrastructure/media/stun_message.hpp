#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "common/bytes.hpp"
#include "infrastructure/media/rtp_endpoint.hpp"

// STUN Binding (RFC 5389) as far as public address discovery needs it: the request and the
// reading of its response. No sockets here, so the parser can be fuzzed on its own.
namespace quorvel::infrastructure::stun {

constexpr std::uint16_t BINDING_REQUEST = 0x0001;
constexpr std::uint16_t BINDING_SUCCESS = 0x0101;
constexpr std::uint16_t BINDING_ERROR = 0x0111;
constexpr std::uint32_t MAGIC_COOKIE = 0x2112A442;
constexpr std::uint16_t ATTR_MAPPED_ADDRESS = 0x0001;
constexpr std::uint16_t ATTR_XOR_MAPPED_ADDRESS = 0x0020;
constexpr std::size_t HEADER_SIZE = 20;

using TransactionId = std::array<std::uint8_t, 12>;

// A fresh transaction id from the operating system's cryptographic random source.
TransactionId random_transaction_id();

// The 20-byte Binding request: no attributes.
Bytes binding_request(const TransactionId& transaction_id);

// Reads one datagram received while waiting for the answer to `transaction_id`.
// - nullopt: not the awaited response (too short, foreign cookie or transaction, other type,
//   malformed attributes); keep waiting.
// - an endpoint: the first IPv4 MAPPED-ADDRESS or XOR-MAPPED-ADDRESS in message order.
// Throws RtpTransportError for a Binding Error Response or a success without a usable address,
// and ValueError when the address carries port 0.
std::optional<RtpPublicEndpoint> parse_binding_response(ByteView datagram, const TransactionId& transaction_id);

}  // namespace quorvel::infrastructure::stun
