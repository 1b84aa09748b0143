/*
 * Signs up a company in one call: it builds the company, its administrator and the login account
 * in memory, makes an access token and hands the three records to the unit of work in a single
 * save. The order follows the data, since the administrator needs the company's id and the account
 * needs the ids of both. Nothing is stored until the last step, so a failure in an earlier one
 * needs no undoing.
 */
#include "application/company_registration/company_registration_service.hpp"

#include <exception>

#include "application/shared/require_collaborator.hpp"
#include "common/text.hpp"

namespace quorvel::application {

using domain::AuthAccount;
using domain::AuthAccountRole;
using domain::Company;
using domain::PlatformUser;

namespace {

// The sign-up's own, looser rule; the password service's policy follows when the password is
// hashed. The password itself is taken as given, never trimmed.
void require_administrator_password(const std::string& password) {
    // The length is in code points, not bytes, so eight two-byte letters meet the minimum. Both
    // limits are inclusive: 8 and 256 pass.
    const std::size_t length = text::length(password);
    if (length < CompanyRegistrationService::MINIMUM_PASSWORD_LENGTH) {
        throw ValueError("Administrator password must contain at least 8 characters.");
    }
    if (length > CompanyRegistrationService::MAXIMUM_PASSWORD_LENGTH) {
        throw ValueError("Administrator password cannot exceed 256 characters.");
    }
    // Eight spaces satisfy both length limits and are stopped only here.
    if (text::is_blank(password)) throw ValueError("Administrator password cannot contain only whitespace.");
}

}  // namespace

// The three collaborators are shared, but the clock is only pointed to and must outlive the
// service.
CompanyRegistrationService::CompanyRegistrationService(std::shared_ptr<CompanyRegistrationUnitOfWork> unit_of_work,
                                                       std::shared_ptr<PasswordServicePort> password_service,
                                                       std::shared_ptr<TokenServicePort> token_service,
                                                       const WallClock& clock)
    : unit_of_work_(require_collaborator(std::move(unit_of_work),
                                         "unit_of_work must be an instance of CompanyRegistrationUnitOfWork.")),
      passwords_(require_collaborator(std::move(password_service), "password_service must satisfy PasswordServicePort.")),
      tokens_(require_collaborator(std::move(token_service), "token_service must satisfy TokenServicePort.")),
      clock_(&clock) {}

CompanyRegistrationResult CompanyRegistrationService::register_company(
    std::string_view company_name, std::string_view company_email, std::string_view administrator_name,
    std::string_view administrator_email, const std::string& administrator_password,
    const std::optional<std::string>& company_legal_name) {
    require_administrator_password(administrator_password);
    Company company =
        Company::create(company_name, company_email, company_legal_name, domain::CompanyLicenseType::TRIAL, *clock_);
    PlatformUser administrator = PlatformUser::create(company.company_id(), administrator_name, administrator_email,
                                                      domain::PlatformUserRole::COMPANY_ADMINISTRATOR, *clock_);
    const std::string password_hash = passwords_->hash_password(administrator_password);
    // E-mail and name are taken from the administrator record, not from the raw arguments, so the
    // account carries the values that record holds. The login is registered at once because the
    // caller receives a token straight away.
    AuthAccount account =
        AuthAccount::create(administrator.email(), administrator.name(), password_hash,
                            AuthAccountRole::COMPANY_ADMINISTRATOR, administrator.user_id(), company.company_id(),
                            false, *clock_)
            .register_login(*clock_);
    // The token is made before the save, so a failing token service leaves no stored company
    // behind; if the save fails instead, the token is dropped with the exception and the caller
    // does not get it.
    std::string token = tokens_->create_access_token(account.account_id().to_string(), account.email(),
                                                     std::string(domain::to_string(account.role())),
                                                     company.company_id().to_string(), false);
    // Only the unit of work's two own errors are translated; other exceptions pass through
    // unchanged.
    try {
        unit_of_work_->register_company(company, administrator, account);
    } catch (const CompanyRegistrationConflictError& e) {
        throw CompanyRegistrationAlreadyExistsError(e.what());
    } catch (const CompanyRegistrationPersistenceError&) {
        // This must be called inside the handler, because it attaches the exception being handled
        // at that moment.
        std::throw_with_nested(CompanyRegistrationFailedError("Company registration could not be completed."));
    }
    // The records are moved only now, after the unit of work has read them by reference.
    return CompanyRegistrationResult{
        .company = std::move(company),
        .administrator = std::move(administrator),
        .account = std::move(account),
        .access_token = std::move(token),
        .token_type = "bearer",
    };
}

}  // namespace quorvel::application
