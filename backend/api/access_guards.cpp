/*
 * Builds the callables that decide whether a request may proceed and whose data it may touch. The
 * base check turns a bearer token into a freshly loaded account, and the role and company guards
 * wrap it: they run it first, then refuse with 403 what their own rule does not admit. The
 * returned lambdas own their collaborators and change no state, so one guard serves many requests.
 * The remaining functions work on an account already obtained, to settle access to one company's
 * records or to choose the company of a list.
 */
#include "backend/api/access_guards.hpp"

#include <string>
#include <utility>

#include "backend/http/http_error.hpp"
#include "backend/http/request_validation.hpp"
#include "backend/security/security_errors.hpp"
#include "common/errors.hpp"
#include "common/text.hpp"

namespace quorvel::backend {

namespace {

using domain::AuthAccount;
using domain::AuthAccountRole;
using domain::AuthAccountStatus;

// One text for a token that does not decode, one with a malformed user id and one whose claims no
// longer match, so the answer does not tell which of these checks failed.
constexpr const char* INVALID_CREDENTIALS = "Authentication credentials are invalid or expired.";

HttpError forbidden(std::string detail) { return HttpError(403, std::move(detail)); }

// The credential of "Authorization: Bearer <token>", trimmed; the scheme in any letter case.
std::string bearer_credential(const HttpRequest& request) {
    const auto header = request.header("Authorization");
    if (!header) throw HttpError::unauthorized("Bearer access token is required.");
    // Only the first space separates scheme and token, and the strip below removes further ones:
    // "bearer   abc" yields "abc". A bare "Bearer" has no space and counts as a missing token,
    // while "Bearer " gets as far as the empty check.
    const auto space = header->find(' ');
    if (space == std::string::npos) throw HttpError::unauthorized("Bearer access token is required.");
    if (text::lower(header->substr(0, space)) != "bearer") {
        throw HttpError::unauthorized("Bearer access token is required.");
    }
    std::string credential = text::strip(header->substr(space + 1));
    if (credential.empty()) throw HttpError::unauthorized("Bearer access token is empty.");
    return credential;
}

}  // namespace

// Calling an empty std::function would throw std::bad_function_call at the first request; checking
// here moves that failure to the moment the guard is built.
void require_guard(const CurrentAccountDependency& guard, const char* name) {
    if (!guard) throw TypeError(std::string(name) + " must be callable.");
}

// Flag and role must agree; either one alone is not enough.
bool is_super_administrator(const AuthAccount& account) {
    return account.is_super_admin() && account.role() == AuthAccountRole::SUPER_ADMINISTRATOR;
}

CurrentAccountDependency create_current_account_dependency(std::shared_ptr<domain::AuthAccountRepository> account_repository,
                                                           std::shared_ptr<const TokenService> token_service) {
    if (!account_repository) throw TypeError("account_repository must be an instance of AuthAccountRepository.");
    if (!token_service) throw TypeError("token_service must be an instance of TokenService.");
    // The lambda shares ownership of both collaborators, so they live as long as any copy of the
    // guard does.
    return [accounts = std::move(account_repository), tokens = std::move(token_service)](const HttpRequest& request) {
        const std::string credential = bearer_credential(request);
        AccessTokenData claims;
        Uuid account_id;
        try {
            // Only a ValueError is turned into a 401. Any other exception leaves the guard as it
            // is and is not reported as a bad token.
            claims = tokens->decode_access_token(credential);
        } catch (const ValueError&) {
            throw HttpError::unauthorized(INVALID_CREDENTIALS);
        }
        if (!Uuid::try_parse(claims.user_id, account_id)) throw HttpError::unauthorized(INVALID_CREDENTIALS);
        std::optional<AuthAccount> account = accounts->get_by_id(account_id);
        if (!account) throw HttpError::unauthorized("Authentication account was not found.");
        // This is a 403 rather than a 401: the caller has been identified, and a newer token for
        // the same account would be refused as well.
        if (account->status() != AuthAccountStatus::ACTIVE) throw forbidden("Authentication account is not active.");

        // The claim holds the company as text, so the id is converted for the comparison. An
        // account without a company gives nullopt, which equals only a claim that is absent too.
        const std::optional<std::string> company_id =
            account->company_id() ? std::optional<std::string>(account->company_id()->to_string()) : std::nullopt;
        // The token must describe the account exactly as stored now. If an operator has since
        // become a supervisor, the old token still says operator and is refused until a new one is
        // issued.
        if (account->email() != claims.email || std::string(domain::to_string(account->role())) != claims.role ||
            company_id != claims.company_id || account->is_super_admin() != claims.is_super_admin) {
            throw HttpError::unauthorized(INVALID_CREDENTIALS);
        }
        // Token and record may agree with each other and still contradict themselves. A record
        // with the flag but another role, or the role without the flag, is refused here, so later
        // guards may test the flag alone.
        if (account->is_super_admin() != (account->role() == AuthAccountRole::SUPER_ADMINISTRATOR)) {
            throw HttpError::unauthorized(INVALID_CREDENTIALS);
        }
        return std::move(*account);
    };
}

AccountStandingCheck create_account_standing_check(std::shared_ptr<domain::AuthAccountRepository> account_repository,
                                                   std::shared_ptr<domain::CompanyRepository> company_repository) {
    if (!account_repository) throw TypeError("account_repository must be an instance of AuthAccountRepository.");
    if (!company_repository) throw TypeError("company_repository must be an instance of CompanyRepository.");
    return [accounts = std::move(account_repository),
            companies = std::move(company_repository)](const AuthAccount& admitted) -> std::optional<std::string> {
        const std::optional<AuthAccount> account = accounts->get_by_id(admitted.account_id());
        if (!account) return "Authentication account was not found.";
        if (account->status() != AuthAccountStatus::ACTIVE) return "Authentication account is not active.";
        // The comparison is with the account as it was when admitted. The email is left out, so a
        // changed address does not end a running connection.
        if (account->role() != admitted.role() || account->company_id() != admitted.company_id() ||
            account->is_super_admin() != admitted.is_super_admin()) {
            return "Authentication account has changed.";
        }
        // An account without a company has nothing to check here and keeps its standing on the
        // tests above.
        if (account->company_id()) {
            const auto company = companies->get_by_id(*account->company_id());
            if (!company || company->status() != domain::CompanyStatus::ACTIVE) return "Company is not active.";
        }
        return std::nullopt;
    };
}

// The refusal text is put together once, when the guard is built, and the lambda keeps it, so a
// request only pays for the role lookup.
CurrentAccountDependency create_role_dependency(CurrentAccountDependency get_current_account,
                                                std::set<AuthAccountRole> allowed_roles,
                                                bool allow_super_administrator) {
    require_guard(get_current_account, "get_current_account");
    if (allowed_roles.empty()) throw ValueError("allowed_roles cannot be empty.");
    // The roles in alphabetical order of their text values.
    std::set<std::string> names;
    for (const auto role : allowed_roles) names.emplace(domain::to_string(role));
    std::string refusal = "This operation requires one of the following roles: ";
    // The separator is empty for the first name and ", " from then on, so two roles a and b read
    // "a, b" with no comma at either end.
    const char* separator = "";
    for (const auto& name : names) {
        refusal += separator + name;
        separator = ", ";
    }
    refusal += ".";
    return [get_current_account = std::move(get_current_account), allowed_roles = std::move(allowed_roles),
            allow_super_administrator, refusal = std::move(refusal)](const HttpRequest& request) {
        AuthAccount account = get_current_account(request);
        // The bypass comes before the role test because the super administrator's role need not be
        // in the allowed set.
        if (allow_super_administrator && account.is_super_admin()) return account;
        if (!allowed_roles.contains(account.role())) throw forbidden(refusal);
        return account;
    };
}

CurrentAccountDependency create_super_administrator_dependency(CurrentAccountDependency get_current_account) {
    require_guard(get_current_account, "get_current_account");
    return [get_current_account = std::move(get_current_account)](const HttpRequest& request) {
        AuthAccount account = get_current_account(request);
        // Both tests are needed: an account with the right flag and role is still refused when it
        // is tied to a company.
        if (!is_super_administrator(account)) throw forbidden("Super Administrator access is required.");
        if (account.company_id()) throw forbidden("Super Administrator account cannot belong to a company.");
        return account;
    };
}

CurrentAccountDependency create_company_account_dependency(CurrentAccountDependency get_current_account) {
    require_guard(get_current_account, "get_current_account");
    return [get_current_account = std::move(get_current_account)](const HttpRequest& request) {
        AuthAccount account = get_current_account(request);
        // Asked first, so a super administrator is told that a company account is needed and not
        // that a company assignment is missing.
        if (account.is_super_admin()) throw forbidden("A company account is required.");
        if (!account.company_id()) throw forbidden("Authentication account is not assigned to a company.");
        // The admitted roles are listed one by one, so a role added to the enum later is refused
        // until it is named here.
        switch (account.role()) {
            case AuthAccountRole::COMPANY_ADMINISTRATOR:
            case AuthAccountRole::SUPERVISOR:
            case AuthAccountRole::OPERATOR:
                return account;
            default:
                throw forbidden("Authentication account does not have a company role.");
        }
    };
}

// Leaves the bypass argument at its default of true, which is what lets the super administrator
// through.
CurrentAccountDependency create_company_management_dependency(CurrentAccountDependency get_current_account) {
    return create_role_dependency(std::move(get_current_account), {AuthAccountRole::COMPANY_ADMINISTRATOR});
}

CurrentAccountDependency create_company_supervision_dependency(CurrentAccountDependency get_current_account) {
    return create_role_dependency(std::move(get_current_account),
                                  {AuthAccountRole::COMPANY_ADMINISTRATOR, AuthAccountRole::SUPERVISOR});
}

void ensure_company_access(const AuthAccount& account, const Uuid& company_id) {
    if (account.is_super_admin()) return;
    if (!account.company_id()) throw forbidden("Authentication account is not assigned to a company.");
    if (*account.company_id() != company_id) throw forbidden("Access to another company is forbidden.");
}

// An empty result can only come from the first line, for a super administrator who named no
// company. For others a matching request and no request give the same answer, their own company.
std::optional<Uuid> listed_company(const AuthAccount& account, const std::optional<Uuid>& requested) {
    if (account.is_super_admin()) return requested;
    if (!account.company_id()) throw forbidden("Authentication account is not assigned to a company.");
    if (requested) ensure_company_access(account, *requested);
    return account.company_id();
}

std::optional<Uuid> listed_company(const AuthAccount& account, HttpRequest& request) {
    RequestValidator validator(request);
    const std::optional<Uuid> requested = validator.query_uuid("company_id");
    validator.finish();
    return listed_company(account, requested);
}

// The base check is copied into four guards and moved into its own field last; moving it earlier
// would hand an empty function to the factories, and they would throw.
AccessGuards AccessGuards::from(CurrentAccountDependency get_current_account) {
    AccessGuards guards;
    guards.require_super_administrator = create_super_administrator_dependency(get_current_account);
    guards.require_company_account = create_company_account_dependency(get_current_account);
    guards.require_company_management = create_company_management_dependency(get_current_account);
    guards.require_company_supervision = create_company_supervision_dependency(get_current_account);
    guards.get_current_account = std::move(get_current_account);
    return guards;
}

}  // namespace quorvel::backend
