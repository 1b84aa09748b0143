/*
 * Defines the states of an employee record, the text that stands for each, and the mapping onto
 * the login account's status. The generic to_string and enum_from_value search the entries table,
 * so a state left out of it would print as empty text and could not be parsed.
 */
#pragma once

#include <array>
#include <string_view>

#include "domain/auth/auth_account_status.hpp"
#include "domain/shared/text_enum.hpp"

namespace quorvel::domain {

enum class PlatformUserStatus { ACTIVE, SUSPENDED, ARCHIVED };

template <>
struct EnumTraits<PlatformUserStatus> {
    static constexpr std::string_view type_name = "PlatformUserStatus";
    static constexpr std::array<EnumText<PlatformUserStatus>, 3> entries{{
        {PlatformUserStatus::ACTIVE, "active"},
        {PlatformUserStatus::SUSPENDED, "suspended"},
        {PlatformUserStatus::ARCHIVED, "archived"},
    }};
};

// An employee's login account carries the same status under the account's enumeration.
constexpr AuthAccountStatus to_auth_account_status(PlatformUserStatus status) {
    switch (status) {
        case PlatformUserStatus::ACTIVE:
            return AuthAccountStatus::ACTIVE;
        case PlatformUserStatus::SUSPENDED:
            return AuthAccountStatus::SUSPENDED;
        case PlatformUserStatus::ARCHIVED:
            return AuthAccountStatus::ARCHIVED;
    }
    // Reached only by a value outside the enumerators, such as one made by a cast.
    return AuthAccountStatus::ARCHIVED;
}

}  // namespace quorvel::domain
