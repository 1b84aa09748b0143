/*
 * Defines the states of an invitation and the text form of each.
 */
#pragma once

#include <array>
#include <string_view>

#include "domain/shared/text_enum.hpp"

namespace quorvel::domain {

// Accepted, cancelled and expired are final.
enum class InvitationStatus { PENDING, ACCEPTED, CANCELLED, EXPIRED };

template <>
struct EnumTraits<InvitationStatus> {
    static constexpr std::string_view type_name = "InvitationStatus";
    // A new status needs its own entry and a larger array size, since nothing else here links the
    // enumerators to their texts.
    static constexpr std::array<EnumText<InvitationStatus>, 4> entries{{
        {InvitationStatus::PENDING, "pending"},
        {InvitationStatus::ACCEPTED, "accepted"},
        {InvitationStatus::CANCELLED, "cancelled"},
        {InvitationStatus::EXPIRED, "expired"},
    }};
};

}  // namespace quorvel::domain
