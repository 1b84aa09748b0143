#pragma once

#include <array>
#include <string_view>

#include "domain/shared/text_enum.hpp"

namespace quorvel::domain {

// Other services refuse to work for an archived company, and for most operations a suspended one.
enum class CompanyStatus { ACTIVE, SUSPENDED, ARCHIVED };

template <>
struct EnumTraits<CompanyStatus> {
    static constexpr std::string_view type_name = "CompanyStatus";
    static constexpr std::array<EnumText<CompanyStatus>, 3> entries{{
        {CompanyStatus::ACTIVE, "active"},
        {CompanyStatus::SUSPENDED, "suspended"},
        {CompanyStatus::ARCHIVED, "archived"},
    }};
};

}  // namespace quorvel::domain
