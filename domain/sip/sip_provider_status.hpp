#pragma once

#include <array>
#include <string_view>

#include "domain/shared/text_enum.hpp"

namespace quorvel::domain {

// Configuration, not the live state of a registration: only an active provider is available.
enum class SipProviderStatus { ACTIVE, SUSPENDED, ARCHIVED };

template <>
struct EnumTraits<SipProviderStatus> {
    static constexpr std::string_view type_name = "SipProviderStatus";
    static constexpr std::array<EnumText<SipProviderStatus>, 3> entries{{
        {SipProviderStatus::ACTIVE, "active"},
        {SipProviderStatus::SUSPENDED, "suspended"},
        {SipProviderStatus::ARCHIVED, "archived"},
    }};
};

}  // namespace quorvel::domain
