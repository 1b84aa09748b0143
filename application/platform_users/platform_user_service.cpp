/*
 * Creates, changes, archives, lists and counts employee records. Addresses are normalized before
 * they are looked up or stored, so creating and updating compare them in the same form. The
 * look-up of an address and the write after it are separate repository calls, with no lock or
 * transaction opened here.
 */
#include "application/platform_users/platform_user_service.hpp"

#include "application/shared/require_collaborator.hpp"
#include "domain/auth/email_address.hpp"

namespace quorvel::application {

using domain::CompanyStatus;
using domain::PlatformUser;

namespace {

constexpr const char* ALREADY_EXISTS = "A platform user with this email already exists.";

// Emptiness is tested after normalizing, so input that normalizes to nothing is refused too.
std::string normalized_user_email(std::string_view email) {
    std::string normalized = domain::normalize_email_address(email);
    if (normalized.empty()) throw ValueError("Platform user email cannot be empty.");
    return normalized;
}

}  // namespace

PlatformUserService::PlatformUserService(std::shared_ptr<domain::PlatformUserRepository> user_repository,
                                         std::shared_ptr<domain::CompanyRepository> company_repository,
                                         const WallClock& clock)
    : users_(require_collaborator(std::move(user_repository),
                                  "user_repository must be an instance of PlatformUserRepository.")),
      companies_(require_collaborator(std::move(company_repository),
                                      "company_repository must be an instance of CompanyRepository.")),
      clock_(&clock) {}

// Both modes demand that the company exists. Lenient stops there, which lets list_users show the
// employees of an archived company; strict goes on to refuse archived and suspended ones.
void PlatformUserService::require_company(const Uuid& company_id, CompanyTest test) const {
    auto company = companies_->get_by_id(company_id);
    if (!company) throw PlatformUserCompanyNotFoundError("Company " + company_id.to_string() + " was not found.");
    if (test == CompanyTest::lenient) return;
    if (company->status() == CompanyStatus::ARCHIVED) {
        throw PlatformUserCompanyUnavailableError("Archived company cannot receive new or updated users.");
    }
    if (company->status() == CompanyStatus::SUSPENDED) {
        throw PlatformUserCompanyUnavailableError("Suspended company cannot receive new or updated users.");
    }
}

PlatformUser PlatformUserService::build_user(const Uuid& company_id, std::string_view name, std::string_view email,
                                             domain::PlatformUserRole role, bool check_email_availability) const {
    require_company(company_id, CompanyTest::strict);
    const std::string normalized = normalized_user_email(email);
    // With the flag false the query is skipped, and a taken address goes unnoticed at this point.
    if (check_email_availability && users_->get_by_email(normalized)) {
        throw PlatformUserAlreadyExistsError(ALREADY_EXISTS);
    }
    return PlatformUser::create(company_id, name, normalized, role, *clock_);
}

PlatformUser PlatformUserService::create_user(const Uuid& company_id, std::string_view name, std::string_view email,
                                              domain::PlatformUserRole role) {
    PlatformUser user = build_user(company_id, name, email, role, true);
    // build_user only makes the object; this call stores it.
    users_->add(user);
    return user;
}

PlatformUser PlatformUserService::update_user(const Uuid& user_id, const Uuid& company_id, std::string_view name,
                                              std::string_view email, domain::PlatformUserRole role,
                                              domain::PlatformUserStatus status) {
    // The employee is loaded first, so an unknown id is reported before an unknown company or an
    // empty address.
    PlatformUser user = get_user(user_id);
    require_company(company_id, CompanyTest::strict);
    const std::string normalized = normalized_user_email(email);
    auto holder = users_->get_by_email(normalized);
    // An update that keeps the address finds the employee's own record, which is no conflict; only
    // a holder with a different id is.
    if (holder && holder->user_id() != user.user_id()) throw PlatformUserAlreadyExistsError(ALREADY_EXISTS);
    PlatformUser updated = user.update(company_id, name, normalized, role, status, *clock_);
    users_->update(updated);
    return updated;
}

PlatformUser PlatformUserService::archive_user(const Uuid& user_id) {
    // An unknown id throws inside get_user, so nothing is written for it.
    PlatformUser archived = get_user(user_id).archive(*clock_);
    users_->update(archived);
    return archived;
}

PlatformUser PlatformUserService::get_user(const Uuid& user_id) const {
    auto user = users_->get_by_id(user_id);
    if (!user) throw PlatformUserNotFoundError("Platform user " + user_id.to_string() + " was not found.");
    return *user;
}

std::vector<PlatformUser> PlatformUserService::list_users(const std::optional<Uuid>& company_id) const {
    // An unknown company therefore throws instead of looking like one without employees.
    if (company_id) require_company(*company_id, CompanyTest::lenient);
    return users_->list_all(company_id);
}

std::size_t PlatformUserService::count_users(const std::optional<Uuid>& company_id) const {
    // Unlike list_users, this does not test that the company exists; the id goes straight to the
    // repository.
    return users_->count(company_id);
}

}  // namespace quorvel::application
