/*
 * Lists the states a live registration can be in and pairs each with its text form; a new state
 * needs an entry in the table and a larger array size.
 */
#pragma once

#include <array>
#include <string_view>

#include "domain/shared/text_enum.hpp"

namespace quorvel::domain {

enum class SipRegistrationState { OFFLINE, REGISTERING, REGISTERED, FAILED };

template <>
struct EnumTraits<SipRegistrationState> {
    static constexpr std::string_view type_name = "SipRegistrationState";
    static constexpr std::array<EnumText<SipRegistrationState>, 4> entries{{
        {SipRegistrationState::OFFLINE, "offline"},
        {SipRegistrationState::REGISTERING, "registering"},
        {SipRegistrationState::REGISTERED, "registered"},
        {SipRegistrationState::FAILED, "failed"},
    }};
};

}  // namespace quorvel::domain
