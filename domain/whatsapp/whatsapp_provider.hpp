/*
 * Lists the providers an integration can use and pairs each with its text.
 */
#pragma once

#include <array>
#include <string_view>

#include "domain/shared/text_enum.hpp"

namespace quorvel::domain {

enum class WhatsAppProvider { META_DIRECT, TWILIO };

template <>
struct EnumTraits<WhatsAppProvider> {
    static constexpr std::string_view type_name = "WhatsAppProvider";
    // A new provider needs an entry and a larger array size.
    static constexpr std::array<EnumText<WhatsAppProvider>, 2> entries{{
        {WhatsAppProvider::META_DIRECT, "meta_direct"},
        {WhatsAppProvider::TWILIO, "twilio"},
    }};
};

}  // namespace quorvel::domain
