#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace quorvel {

// Binary data on its way to or from the wire (datagrams, codec payloads, PCM).
using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

}  // namespace quorvel
