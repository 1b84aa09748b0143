/*
 * Lists the states of an integration, pairs each with its text, and tells which one counts as
 * connected.
 */
#pragma once

#include <array>
#include <string_view>

#include "domain/shared/text_enum.hpp"

namespace quorvel::domain {

enum class WhatsAppIntegrationStatus { PENDING, CONNECTED, DISABLED, ERROR };

template <>
struct EnumTraits<WhatsAppIntegrationStatus> {
    static constexpr std::string_view type_name = "WhatsAppIntegrationStatus";
    // A new state needs an entry here and a larger array size.
    static constexpr std::array<EnumText<WhatsAppIntegrationStatus>, 4> entries{{
        {WhatsAppIntegrationStatus::PENDING, "pending"},
        {WhatsAppIntegrationStatus::CONNECTED, "connected"},
        {WhatsAppIntegrationStatus::DISABLED, "disabled"},
        {WhatsAppIntegrationStatus::ERROR, "error"},
    }};
};

// DISABLED and ERROR count as not connected, just like PENDING.
constexpr bool is_connected(WhatsAppIntegrationStatus status) { return status == WhatsAppIntegrationStatus::CONNECTED; }

}  // namespace quorvel::domain
