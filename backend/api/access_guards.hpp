#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "backend/http/http_request.hpp"
#include "backend/security/token_service.hpp"
#include "common/uuid.hpp"
#include "domain/auth/auth_account.hpp"
#include "domain/auth/auth_account_repository.hpp"
#include "domain/companies/company_repository.hpp"

namespace quorvel::backend {

// Learns who calls, for one request: the current account, or an HttpError (401 with the bearer
// challenge, or 403) that ends the request. Routes call it first thing in their body.
using CurrentAccountDependency = std::function<domain::AuthAccount(const HttpRequest&)>;

// The current-account check: the bearer token is verified, then the account it names is loaded and
// compared with it on every request, so that a token stops working as soon as its account is
// suspended, archived, deleted or changed. Nothing is cached.
CurrentAccountDependency create_current_account_dependency(std::shared_ptr<domain::AuthAccountRepository> account_repository,
                                                           std::shared_ptr<const TokenService> token_service);

// Whether an account admitted earlier to something long-lived (an audio WebSocket) may still hold
// it: nothing when it may, else the refusal's text. Unlike the current-account check it reads no
// token, so a token that merely expires keeps a running connection; an account that was archived,
// suspended, deleted or given another role or company, or whose company is no longer active, is
// refused.
using AccountStandingCheck = std::function<std::optional<std::string>(const domain::AuthAccount& admitted)>;
AccountStandingCheck create_account_standing_check(std::shared_ptr<domain::AuthAccountRepository> account_repository,
                                                   std::shared_ptr<domain::CompanyRepository> company_repository);

// Admits the listed roles (403 naming them otherwise) and, with the bypass, the super administrator.
CurrentAccountDependency create_role_dependency(CurrentAccountDependency get_current_account,
                                                std::set<domain::AuthAccountRole> allowed_roles,
                                                bool allow_super_administrator = true);

CurrentAccountDependency create_super_administrator_dependency(CurrentAccountDependency get_current_account);
// Company staff only; the super administrator is never admitted.
CurrentAccountDependency create_company_account_dependency(CurrentAccountDependency get_current_account);
// Company administrators, and the super administrator.
CurrentAccountDependency create_company_management_dependency(CurrentAccountDependency get_current_account);
// Company administrators and supervisors, and the super administrator.
CurrentAccountDependency create_company_supervision_dependency(CurrentAccountDependency get_current_account);

// After a record is loaded: may this account touch that company's data? 403 otherwise.
void ensure_company_access(const domain::AuthAccount& account, const Uuid& company_id);

// The company a list route shows: for the super administrator the one asked for (nothing: every
// company); for anyone else their own, and asking for another company is refused with 403.
std::optional<Uuid> listed_company(const domain::AuthAccount& account, const std::optional<Uuid>& requested);
// The same for a list route whose request names the company in its "company_id" query parameter
// (a malformed id is a 422 before any access decision).
std::optional<Uuid> listed_company(const domain::AuthAccount& account, HttpRequest& request);

bool is_super_administrator(const domain::AuthAccount& account);

// A router's factory refuses a guard it was not given: TypeError "{name} must be callable.".
void require_guard(const CurrentAccountDependency& guard, const char* name);

// The guards a router is given, built once from one current-account check.
struct AccessGuards {
    CurrentAccountDependency get_current_account;
    CurrentAccountDependency require_super_administrator;
    CurrentAccountDependency require_company_account;
    CurrentAccountDependency require_company_management;
    CurrentAccountDependency require_company_supervision;

    static AccessGuards from(CurrentAccountDependency get_current_account);
};

}  // namespace quorvel::backend
