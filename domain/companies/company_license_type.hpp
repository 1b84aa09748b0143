#pragma once

#include <array>
#include <string_view>

#include "domain/shared/text_enum.hpp"

namespace quorvel::domain {

// The company's plan label: stored, shown and filtered on, but no behaviour depends on it.
enum class CompanyLicenseType { TRIAL, MONTHLY, ANNUAL, ENTERPRISE, PARTNER, LIFETIME };

template <>
struct EnumTraits<CompanyLicenseType> {
    static constexpr std::string_view type_name = "CompanyLicenseType";
    static constexpr std::array<EnumText<CompanyLicenseType>, 6> entries{{
        {CompanyLicenseType::TRIAL, "trial"},
        {CompanyLicenseType::MONTHLY, "monthly"},
        {CompanyLicenseType::ANNUAL, "annual"},
        {CompanyLicenseType::ENTERPRISE, "enterprise"},
        {CompanyLicenseType::PARTNER, "partner"},
        {CompanyLicenseType::LIFETIME, "lifetime"},
    }};
};

}  // namespace quorvel::domain
