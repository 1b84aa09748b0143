#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/companies/company_errors.hpp"
#include "common/clock.hpp"
#include "domain/companies/company.hpp"
#include "domain/companies/company_repository.hpp"

namespace quorvel::application {

// Companies as the super administrator and a company's own administrators manage them. No two
// companies share an e-mail address.
class CompanyService {
public:
    // A null repository is a TypeError.
    explicit CompanyService(std::shared_ptr<domain::CompanyRepository> repository,
                            const WallClock& clock = SystemWallClock::instance());

    // A taken address is reported before the company's own rules are applied.
    domain::Company create_company(std::string_view name, std::string_view email,
                                   const std::optional<std::string>& legal_name = std::nullopt,
                                   domain::CompanyLicenseType license_type = domain::CompanyLicenseType::TRIAL);
    // The company may keep its own address.
    domain::Company update_company(const Uuid& company_id, std::string_view name, std::string_view email,
                                   const std::optional<std::string>& legal_name,
                                   domain::CompanyLicenseType license_type, domain::CompanyStatus status);
    domain::Company archive_company(const Uuid& company_id);
    domain::Company get_company(const Uuid& company_id) const;
    // Newest first.
    std::vector<domain::Company> list_companies() const;
    std::size_t count_companies() const;

private:
    std::shared_ptr<domain::CompanyRepository> repository_;
    const WallClock* clock_;
};

}  // namespace quorvel::application
