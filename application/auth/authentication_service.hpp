#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "application/auth/authentication_errors.hpp"
#include "application/auth/authentication_result.hpp"
#include "application/ports/password_service_port.hpp"
#include "application/ports/token_service_port.hpp"
#include "common/clock.hpp"
#include "domain/auth/auth_account.hpp"
#include "domain/auth/auth_account_repository.hpp"

namespace quorvel::application {

// The platform's login and the creation of login accounts. Holds its collaborators and a hash made
// once for logins of unknown addresses, so one instance serves every request thread.
class AuthenticationService {
public:
    static constexpr const char* INVALID_CREDENTIALS = "Invalid email or password.";

    // Null collaborators are TypeErrors.
    AuthenticationService(std::shared_ptr<domain::AuthAccountRepository> account_repository,
                          std::shared_ptr<PasswordServicePort> password_service,
                          std::shared_ptr<TokenServicePort> token_service,
                          const WallClock& clock = SystemWallClock::instance());

    // The password policy alone, so that callers can refuse a weak password before they build or
    // store anything; its ValueError passes through.
    void validate_new_password(const std::string& password) const;

    // ValueError "Authentication email cannot be empty." for a blank address.
    bool account_exists(std::string_view email) const;

    // Refuses a taken address before the password is looked at (AuthAccountAlreadyExistsError), then
    // hashes under the policy and stores the new account.
    domain::AuthAccount create_super_administrator(std::string_view email, std::string_view display_name,
                                                   const std::string& password);

    // A company account for an employee, built and hashed but not stored: the sign-up's unit of work
    // stores it. The look-up of a taken address (when asked for) is an early answer only; the
    // storage decides.
    domain::AuthAccount build_platform_user_account(const Uuid& platform_user_id, const Uuid& company_id,
                                                    std::string_view email, std::string_view display_name,
                                                    const std::string& password, domain::AuthAccountRole role,
                                                    bool check_email_availability = true) const;

    domain::AuthAccount create_platform_user_account(const Uuid& platform_user_id, const Uuid& company_id,
                                                     std::string_view email, std::string_view display_name,
                                                     const std::string& password, domain::AuthAccountRole role);

    // InvalidCredentialsError (always INVALID_CREDENTIALS) or AccountUnavailableError; an inactive
    // account is refused before its password is checked. On success the login time and, when the
    // stored hash was outdated, the new hash are written together, and nothing else of the account.
    AuthenticationResult authenticate(std::string_view email, const std::string& password);

private:
    std::string normalized_account_email(std::string_view email) const;
    const std::string& unknown_account_hash() const;

    std::shared_ptr<domain::AuthAccountRepository> accounts_;
    std::shared_ptr<PasswordServicePort> passwords_;
    std::shared_ptr<TokenServicePort> tokens_;
    const WallClock* clock_;
    mutable std::once_flag unknown_account_hash_once_;
    mutable std::string unknown_account_hash_;
};

}  // namespace quorvel::application
