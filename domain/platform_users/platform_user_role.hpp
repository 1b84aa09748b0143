#pragma once

#include <array>
#include <string_view>

#include "domain/auth/auth_account_role.hpp"
#include "domain/shared/text_enum.hpp"

namespace quorvel::domain {

// The three company roles; the super administrator has no employee record.
enum class PlatformUserRole { COMPANY_ADMINISTRATOR, SUPERVISOR, OPERATOR };

template <>
struct EnumTraits<PlatformUserRole> {
    static constexpr std::string_view type_name = "PlatformUserRole";
    static constexpr std::array<EnumText<PlatformUserRole>, 3> entries{{
        {PlatformUserRole::COMPANY_ADMINISTRATOR, "company_administrator"},
        {PlatformUserRole::SUPERVISOR, "supervisor"},
        {PlatformUserRole::OPERATOR, "operator"},
    }};
};

// An employee's login account carries the same role under the account's enumeration.
constexpr AuthAccountRole to_auth_account_role(PlatformUserRole role) {
    switch (role) {
        case PlatformUserRole::COMPANY_ADMINISTRATOR:
            return AuthAccountRole::COMPANY_ADMINISTRATOR;
        case PlatformUserRole::SUPERVISOR:
            return AuthAccountRole::SUPERVISOR;
        case PlatformUserRole::OPERATOR:
            return AuthAccountRole::OPERATOR;
    }
    return AuthAccountRole::OPERATOR;
}

}  // namespace quorvel::domain
