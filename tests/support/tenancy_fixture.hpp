#pragma once

#include <string>

#include "domain/companies/company.hpp"
#include "tests/support/fixed_clock.hpp"
#include "tests/support/in_memory_units_of_work.hpp"

namespace quorvel::testing {

// The in-memory tenancy stores under a manual clock, with helpers that store companies of a given
// status, each with an address of its own.
struct TenancyFixture {
    FixedClock clock;
    TenancyStores stores;

    domain::Company add_company(domain::CompanyStatus status = domain::CompanyStatus::ACTIVE,
                                const std::string& name = "Acme Translations") {
        domain::Company company = domain::Company::create(name, next_address("company"), std::nullopt,
                                                          domain::CompanyLicenseType::TRIAL, clock);
        if (status != domain::CompanyStatus::ACTIVE) {
            company = company.update(company.name(), company.email(), company.legal_name(), company.license_type(),
                                     status, clock);
        }
        stores.companies->add(company);
        return company;
    }

    std::string next_address(const std::string& prefix) { return prefix + std::to_string(++counter_) + "@example.com"; }

private:
    int counter_ = 0;
};

}  // namespace quorvel::testing
