#pragma once

#include <array>
#include <string_view>

#include "domain/shared/text_enum.hpp"

namespace quorvel::domain {

// Configuration, not the live registration: only an active account is available.
enum class SipAccountStatus { ACTIVE, SUSPENDED, ARCHIVED };

template <>
struct EnumTraits<SipAccountStatus> {
    static constexpr std::string_view type_name = "SipAccountStatus";
    static constexpr std::array<EnumText<SipAccountStatus>, 3> entries{{
        {SipAccountStatus::ACTIVE, "active"},
        {SipAccountStatus::SUSPENDED, "suspended"},
        {SipAccountStatus::ARCHIVED, "archived"},
    }};
};

}  // namespace quorvel::domain
