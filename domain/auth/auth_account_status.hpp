#pragma once

#include <array>
#include <string_view>

#include "domain/shared/text_enum.hpp"

namespace quorvel::domain {

// Only an active account may log in and pass the token check.
enum class AuthAccountStatus { ACTIVE, SUSPENDED, ARCHIVED };

template <>
struct EnumTraits<AuthAccountStatus> {
    static constexpr std::string_view type_name = "AuthAccountStatus";
    static constexpr std::array<EnumText<AuthAccountStatus>, 3> entries{{
        {AuthAccountStatus::ACTIVE, "active"},
        {AuthAccountStatus::SUSPENDED, "suspended"},
        {AuthAccountStatus::ARCHIVED, "archived"},
    }};
};

}  // namespace quorvel::domain
