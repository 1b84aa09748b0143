#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "application/company_registration/company_registration_errors.hpp"
#include "application/company_registration/company_registration_result.hpp"
#include "application/company_registration/company_registration_unit_of_work.hpp"
#include "application/ports/password_service_port.hpp"
#include "application/ports/token_service_port.hpp"
#include "common/clock.hpp"

namespace quorvel::application {

// The public self-service sign-up: a new company, its first employee as company administrator, that
// employee's login account and an access token, stored all together or not at all. The caller
// chooses neither the plan, the role nor the status.
class CompanyRegistrationService {
public:
    static constexpr std::size_t MINIMUM_PASSWORD_LENGTH = 8;
    static constexpr std::size_t MAXIMUM_PASSWORD_LENGTH = 256;

    // Null collaborators are TypeErrors.
    CompanyRegistrationService(std::shared_ptr<CompanyRegistrationUnitOfWork> unit_of_work,
                               std::shared_ptr<PasswordServicePort> password_service,
                               std::shared_ptr<TokenServicePort> token_service,
                               const WallClock& clock = SystemWallClock::instance());

    // Reports the first failing step: the sign-up's own password rule, the company's rules, the
    // employee's, the password policy, the account's, the token service, the unit of work
    // (CompanyRegistrationAlreadyExistsError or CompanyRegistrationFailedError). Conflicts with
    // stored data are found by the unit of work alone.
    CompanyRegistrationResult register_company(std::string_view company_name, std::string_view company_email,
                                               std::string_view administrator_name,
                                               std::string_view administrator_email,
                                               const std::string& administrator_password,
                                               const std::optional<std::string>& company_legal_name = std::nullopt);

private:
    std::shared_ptr<CompanyRegistrationUnitOfWork> unit_of_work_;
    std::shared_ptr<PasswordServicePort> passwords_;
    std::shared_ptr<TokenServicePort> tokens_;
    const WallClock* clock_;
};

}  // namespace quorvel::application
