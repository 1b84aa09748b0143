/*
 * Checks logins against stored accounts and creates new accounts, using the repository, password
 * service and token service given at construction. Addresses are normalized before each lookup, so
 * that looking up and storing use the same form. Creation goes from the address through hashing to
 * AuthAccount::create, and a platform user account can be built without being stored. A login goes
 * from lookup through the status and password checks to the recorded login time, and only then to
 * the token.
 */
#include "application/auth/authentication_service.hpp"

#include "application/shared/require_collaborator.hpp"
#include "common/uuid.hpp"
#include "domain/auth/email_address.hpp"

namespace quorvel::application {

using domain::AuthAccount;
using domain::AuthAccountRole;
using domain::AuthAccountStatus;

namespace {

constexpr const char* ACCOUNT_ALREADY_EXISTS = "Authentication account already exists.";

}  // namespace

// The clock is kept as a plain pointer and is not owned, so the object passed in must outlive the
// service. The three collaborators are shared.
AuthenticationService::AuthenticationService(std::shared_ptr<domain::AuthAccountRepository> account_repository,
                                             std::shared_ptr<PasswordServicePort> password_service,
                                             std::shared_ptr<TokenServicePort> token_service, const WallClock& clock)
    : accounts_(require_collaborator(std::move(account_repository),
                                     "account_repository must be an instance of AuthAccountRepository.")),
      passwords_(require_collaborator(std::move(password_service),
                                      "password_service must be an instance of PasswordService.")),
      tokens_(require_collaborator(std::move(token_service), "token_service must be an instance of TokenServicePort.")),
      clock_(&clock) {}

// For callers to whom a blank address is a mistake worth naming. authenticate normalizes on its
// own instead, because there a blank address must end like any other refused login.
std::string AuthenticationService::normalized_account_email(std::string_view email) const {
    std::string normalized = domain::normalize_email_address(email);
    if (normalized.empty()) throw ValueError("Authentication email cannot be empty.");
    return normalized;
}

void AuthenticationService::validate_new_password(const std::string& password) const {
    passwords_->validate_password(password);
}

// Concurrent first callers wait until the string is written, and it never changes afterwards, so
// the returned reference can be read without a lock. If hashing throws, the flag stays unset and
// the next call tries again.
const std::string& AuthenticationService::unknown_account_hash() const {
    // Made once, with the service's current parameters, from a password nobody knows; it never matches.
    std::call_once(unknown_account_hash_once_, [this] {
        // The prefix supplies an upper-case letter, a lower-case letter, a digit and a symbol,
        // whichever digits the UUID happens to contain.
        unknown_account_hash_ = passwords_->hash_password("Aa1!" + Uuid::random_v4().to_string());
    });
    return unknown_account_hash_;
}

bool AuthenticationService::account_exists(std::string_view email) const {
    return accounts_->get_by_email(normalized_account_email(email)).has_value();
}

AuthAccount AuthenticationService::create_super_administrator(std::string_view email, std::string_view display_name,
                                                              const std::string& password) {
    const std::string normalized = normalized_account_email(email);
    if (accounts_->get_by_email(normalized)) throw AuthAccountAlreadyExistsError(ACCOUNT_ALREADY_EXISTS);
    const std::string password_hash = passwords_->hash_password(password);
    // The two empty optionals are the platform user and the company, which this kind of account
    // does not have; the true after them is the super administrator flag.
    AuthAccount account = AuthAccount::create(normalized, display_name, password_hash,
                                              AuthAccountRole::SUPER_ADMINISTRATOR, std::nullopt, std::nullopt, true,
                                              *clock_);
    accounts_->add(account);
    return account;
}

AuthAccount AuthenticationService::build_platform_user_account(const Uuid& platform_user_id, const Uuid& company_id,
                                                               std::string_view email, std::string_view display_name,
                                                               const std::string& password, AuthAccountRole role,
                                                               bool check_email_availability) const {
    // This path always passes false for the super administrator flag below, so accepting the role
    // would create an account whose role and flag disagree.
    if (role == AuthAccountRole::SUPER_ADMINISTRATOR) {
        throw ValueError("Platform user account cannot use the super_administrator role.");
    }
    const std::string normalized = normalized_account_email(email);
    if (check_email_availability && accounts_->get_by_email(normalized)) {
        throw AuthAccountAlreadyExistsError(ACCOUNT_ALREADY_EXISTS);
    }
    const std::string password_hash = passwords_->hash_password(password);
    return AuthAccount::create(normalized, display_name, password_hash, role, platform_user_id, company_id, false,
                               *clock_);
}

AuthAccount AuthenticationService::create_platform_user_account(const Uuid& platform_user_id, const Uuid& company_id,
                                                                std::string_view email, std::string_view display_name,
                                                                const std::string& password, AuthAccountRole role) {
    AuthAccount account =
        build_platform_user_account(platform_user_id, company_id, email, display_name, password, role, true);
    accounts_->add(account);
    return account;
}

AuthenticationResult AuthenticationService::authenticate(std::string_view email, const std::string& password) {
    const std::string normalized = domain::normalize_email_address(email);
    // A password of blanks only is not empty and still goes on to verification.
    if (normalized.empty() || password.empty()) throw InvalidCredentialsError(INVALID_CREDENTIALS);
    std::optional<AuthAccount> found = accounts_->get_by_email(normalized);
    if (!found) {
        // The same verification work as a wrong password, so the answer's timing does not tell which
        // addresses have an account.
        (void)passwords_->verify_and_update(password, unknown_account_hash());
        throw InvalidCredentialsError(INVALID_CREDENTIALS);
    }
    if (found->status() != AuthAccountStatus::ACTIVE) {
        throw AccountUnavailableError("Authentication account is not active.");
    }
    auto [matches, new_hash] = passwords_->verify_and_update(password, found->password_hash());
    if (!matches) throw InvalidCredentialsError(INVALID_CREDENTIALS);

    // Each step returns the changed account, which must be assigned back. The login is registered
    // on top of any new hash, so record_login receives both changes in one account.
    AuthAccount account = *found;
    if (new_hash) account = account.change_password_hash(*new_hash, *clock_);
    account = account.register_login(*clock_);
    // Recorded before the token is made: if storing throws, no token is issued, while a failure in
    // token creation leaves the login time recorded.
    accounts_->record_login(account);

    std::optional<std::string> company_id;
    if (account.company_id()) company_id = account.company_id()->to_string();
    std::string token = tokens_->create_access_token(account.account_id().to_string(), account.email(),
                                                     std::string(domain::to_string(account.role())), company_id,
                                                     account.is_super_admin());
    // Dereferencing last_login_at relies on register_login above having set it.
    return AuthenticationResult{
        .account_id = account.account_id(),
        .platform_user_id = account.platform_user_id(),
        .company_id = account.company_id(),
        .email = account.email(),
        .display_name = account.display_name(),
        .role = account.role(),
        .is_super_admin = account.is_super_admin(),
        .access_token = std::move(token),
        .last_login_at = *account.last_login_at(),
    };
}

}  // namespace quorvel::application
