#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace quorvel::backend {

// The two legs of a bridged phone call: whose speech is translated for whom.
enum class BridgeDirection { operator_to_client, client_to_operator };

inline constexpr std::array<BridgeDirection, 2> BRIDGE_DIRECTIONS = {BridgeDirection::operator_to_client,
                                                                     BridgeDirection::client_to_operator};

constexpr std::string_view direction_text(BridgeDirection d) {
    return d == BridgeDirection::operator_to_client ? "operator_to_client" : "client_to_operator";
}

constexpr std::size_t direction_index(BridgeDirection d) { return d == BridgeDirection::operator_to_client ? 0 : 1; }

}  // namespace quorvel::backend
