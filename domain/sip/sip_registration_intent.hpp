#pragma once

#include <array>
#include <string_view>

#include "domain/shared/text_enum.hpp"

namespace quorvel::domain {

// Whether the server keeps a registration for the account and registers it again after a restart.
enum class SipRegistrationIntent { DISCONNECTED, CONNECTED };

template <>
struct EnumTraits<SipRegistrationIntent> {
    static constexpr std::string_view type_name = "SipRegistrationIntent";
    static constexpr std::array<EnumText<SipRegistrationIntent>, 2> entries{{
        {SipRegistrationIntent::DISCONNECTED, "disconnected"},
        {SipRegistrationIntent::CONNECTED, "connected"},
    }};
};

}  // namespace quorvel::domain
