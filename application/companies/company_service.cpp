/*
 * Creates, changes, archives and reads companies through a repository. Creating and updating
 * follow one path: normalise the address, look up its present holder, let the domain object build
 * the new state, then store and return it. Updating and archiving first load the company through
 * get_company, so an unknown id ends in CompanyNotFoundError before anything is written.
 */
#include "application/companies/company_service.hpp"

#include "application/shared/require_collaborator.hpp"
#include "domain/auth/email_address.hpp"

namespace quorvel::application {

using domain::Company;

namespace {

constexpr const char* ALREADY_EXISTS = "A company with this email already exists.";

}  // namespace

// The clock is kept as a plain pointer and not owned, so it must outlive the service.
CompanyService::CompanyService(std::shared_ptr<domain::CompanyRepository> repository, const WallClock& clock)
    : repository_(require_collaborator(std::move(repository), "repository must be an instance of CompanyRepository.")),
      clock_(&clock) {}

Company CompanyService::create_company(std::string_view name, std::string_view email,
                                       const std::optional<std::string>& legal_name,
                                       domain::CompanyLicenseType license_type) {
    const std::string normalized = domain::normalize_email_address(email);
    // The lookup and the new company use the same normalised address, so spellings that normalise
    // alike count as one address.
    if (repository_->get_by_email(normalized)) throw CompanyAlreadyExistsError(ALREADY_EXISTS);
    Company company = Company::create(name, normalized, legal_name, license_type, *clock_);
    repository_->add(company);
    return company;
}

Company CompanyService::update_company(const Uuid& company_id, std::string_view name, std::string_view email,
                                       const std::optional<std::string>& legal_name,
                                       domain::CompanyLicenseType license_type, domain::CompanyStatus status) {
    Company company = get_company(company_id);
    const std::string normalized = domain::normalize_email_address(email);
    auto holder = repository_->get_by_email(normalized);
    // Finding a holder is not enough for a clash: when the address is unchanged, the holder is
    // this very company, and the comparison of ids lets the update through.
    if (holder && holder->company_id() != company_id) throw CompanyAlreadyExistsError(ALREADY_EXISTS);
    Company updated = company.update(name, normalized, legal_name, license_type, status, *clock_);
    repository_->update(updated);
    return updated;
}

Company CompanyService::archive_company(const Uuid& company_id) {
    Company archived = get_company(company_id).archive(*clock_);
    repository_->update(archived);
    return archived;
}

Company CompanyService::get_company(const Uuid& company_id) const {
    auto company = repository_->get_by_id(company_id);
    if (!company) throw CompanyNotFoundError("Company " + company_id.to_string() + " was not found.");
    return *company;
}

std::vector<Company> CompanyService::list_companies() const {
    return repository_->list_all();
}

std::size_t CompanyService::count_companies() const {
    return repository_->count();
}

}  // namespace quorvel::application
