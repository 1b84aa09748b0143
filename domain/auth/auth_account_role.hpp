/*
 * Defines the account roles and ties each one to its text form through the enum traits.
 */
#pragma once

#include <array>
#include <string_view>

#include "domain/shared/text_enum.hpp"

namespace quorvel::domain {

enum class AuthAccountRole { SUPER_ADMINISTRATOR, COMPANY_ADMINISTRATOR, SUPERVISOR, OPERATOR };

template <>
struct EnumTraits<AuthAccountRole> {
    static constexpr std::string_view type_name = "AuthAccountRole";
    // The size grows with the enum: a fifth role needs a fifth entry and a 5 here.
    static constexpr std::array<EnumText<AuthAccountRole>, 4> entries{{
        {AuthAccountRole::SUPER_ADMINISTRATOR, "super_administrator"},
        {AuthAccountRole::COMPANY_ADMINISTRATOR, "company_administrator"},
        {AuthAccountRole::SUPERVISOR, "supervisor"},
        {AuthAccountRole::OPERATOR, "operator"},
    }};
};

}  // namespace quorvel::domain
