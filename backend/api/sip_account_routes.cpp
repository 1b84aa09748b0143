/*
 * Answers the HTTP routes that list, create, read and change the SIP accounts of a company's
 * providers. Each handler runs the guard, reads and checks the path and any body, loads the
 * account or provider the path names, and checks that the caller may touch its company. The
 * service then gets the company id of that loaded record, not one sent by the client. Its errors
 * become statuses through account_status, and the result is answered as account JSON. The handlers
 * share one AccountRoutes value, which the router factory builds once.
 */
#include "backend/api/sip_account_routes.hpp"

#include <optional>
#include <string>
#include <utility>

#include "application/sip/sip_account_errors.hpp"
#include "application/sip/sip_provider_errors.hpp"
#include "backend/api/record_json.hpp"
#include "backend/api/route_binding.hpp"
#include "backend/api/route_errors.hpp"
#include "backend/api/route_limits.hpp"
#include "backend/api/sip_record_json.hpp"
#include "backend/http/request_validation.hpp"
#include "common/errors.hpp"

namespace quorvel::backend {

namespace {

using namespace application;
using domain::SipAccount;

constexpr TextRule ACCOUNT_NAME{.min_length = 2, .max_length = 120};
constexpr TextRule USERNAME{.min_length = 1, .max_length = 255};
constexpr TextRule OPTIONAL_NAME{.max_length = 255};
// The create and update bodies trim a secret like every other text; the secret route alone takes
// it exactly as sent.
constexpr TextRule SECRET{.min_length = 1, .max_length = 4096};
constexpr TextRule EXACT_SECRET{.min_length = 1, .max_length = 4096, .trim = false};

// The create and update bodies, field by field in their order. The create body requires a secret
// and defaults registration to on; the update body may leave the secret out (the stored one stays)
// and must say whether registration is enabled.
struct AccountBody {
    std::string name;
    std::string username;
    // Holds a text after every create read, because the required-text reader fills it. After an
    // update read it is empty when the client left the secret out, and the service gets it in that
    // form.
    std::optional<std::string> secret;
    std::optional<std::string> auth_username;
    std::optional<std::string> from_user;
    std::optional<std::string> outbound_caller_id;
    bool registration_enabled = true;
};

// Changes how two fields are read, the secret and registration_enabled; the other five are read
// alike.
enum class BodyKind { create, update };

// A refused field still yields a value here, and the refusal is thrown by the validator's
// finish(). Callers must therefore call finish() before they use anything in the returned body.
AccountBody read_account_body(JsonFields& f, BodyKind kind) {
    AccountBody b;
    b.name = f.text("name", ACCOUNT_NAME);
    b.username = f.text("username", USERNAME);
    b.secret = kind == BodyKind::create ? std::optional(f.text("secret", SECRET)) : f.optional_text("secret", SECRET);
    b.auth_username = f.optional_text("auth_username", OPTIONAL_NAME);
    b.from_user = f.optional_text("from_user", OPTIONAL_NAME);
    b.outbound_caller_id = f.optional_text("outbound_caller_id", OPTIONAL_NAME);
    // A default on update would switch registration back on for an account that had it off, just
    // because the client omitted the field.
    b.registration_enabled =
        kind == BodyKind::create ? f.boolean_or("registration_enabled", true) : f.boolean("registration_enabled");
    return b;
}

// Missing records 404; an account or provider of another company 403; what the company's or the
// provider's state or the names of other accounts forbid 409. The records' and the encryption's
// value errors reach the application's 422 answer.
std::optional<int> account_status(const std::exception& error) {
    // is_any_of also matches derived types, so the broad SipAccountServiceError has to be tested
    // last. Tested first, it would answer 409 for any of the 404 and 403 errors that derive from
    // it.
    if (is_any_of<SipAccountNotFoundError, SipAccountCompanyNotFoundError, SipAccountProviderNotFoundError,
                  SipProviderNotFoundError>(error)) {
        return 404;
    }
    if (is_any_of<SipAccountCompanyAccessError>(error)) return 403;
    if (is_any_of<SipAccountServiceError>(error)) return 409;
    // No status makes answering_errors rethrow the error unchanged.
    return std::nullopt;
}

// Wrapped around single service calls rather than whole handlers, so that guard, validation and
// access errors keep the status they were thrown with. The lambdas capture by reference, which
// holds because the body runs before this returns.
template <class Body>
decltype(auto) answering_account_errors(Body body) {
    return answering_errors(body, account_status);
}

// Loads the account without a company, then checks that the caller may touch its company.
SipAccount accessible_account(const SipAccountService& service, const domain::AuthAccount& caller,
                              const Uuid& account_id) {
    SipAccount account = answering_account_errors([&] { return service.get_account(account_id); });
    // Can only follow the load, since the account itself tells which company it belongs to. An
    // unknown id is therefore answered 404 before any company is compared.
    ensure_company_access(caller, account.company_id());
    return account;
}

// For the two routes whose path names a provider instead of an account. It uses the accounts'
// error mapping, which is why account_status lists SipProviderNotFoundError too.
domain::SipProvider accessible_provider(const SipProviderService& service, const domain::AuthAccount& caller,
                                        const Uuid& provider_id) {
    domain::SipProvider provider = answering_account_errors([&] { return service.get_provider(provider_id); });
    ensure_company_access(caller, provider.company_id());
    return provider;
}

// Handlers receive this as const and may run at the same time, so it must hold no per-request
// state. The pointers still lead to non-const services, which lets handlers call operations that
// change records.
struct AccountRoutes {
    std::shared_ptr<SipAccountService> accounts;
    std::shared_ptr<SipProviderService> providers;
    CurrentAccountDependency require_company_management;
};

HttpResponse list_accounts(const AccountRoutes& r, HttpRequest& request) {
    const auto caller = r.require_company_management(request);
    const Uuid provider_id = read_path_uuid(request, "provider_id");
    // Loading the provider first gives a 404 for an unknown id, where listing alone might look
    // like a provider without accounts, and supplies the company id for the query.
    const auto provider = accessible_provider(*r.providers, caller, provider_id);
    return HttpResponse::json(item_list_json(
        answering_account_errors([&] { return r.accounts->list_accounts(provider.company_id(), provider_id); }),
        sip_account_json));
}

HttpResponse create_account(const AccountRoutes& r, HttpRequest& request) {
    const auto caller = r.require_company_management(request);
    RequestValidator validator(request);
    const Uuid provider_id = validator.path_uuid("provider_id");
    const AccountBody b = read_account_body(validator.json_body(), BodyKind::create);
    // Throws if the path or a body field was refused, so a malformed request is answered before
    // any record is loaded.
    validator.finish();

    const auto provider = accessible_provider(*r.providers, caller, provider_id);
    const auto account = answering_account_errors([&] {
        // Dereferencing the secret needs no check: the create read always fills it, and finish()
        // has already thrown if it was missing or refused.
        return r.accounts->create_account(provider.company_id(), provider_id, b.name, b.username, *b.secret,
                                          b.auth_username, b.from_user, b.outbound_caller_id, b.registration_enabled);
    });
    return HttpResponse::json(sip_account_json(account), 201);
}

HttpResponse read_account(const AccountRoutes& r, HttpRequest& request) {
    const auto caller = r.require_company_management(request);
    const Uuid account_id = read_path_uuid(request, "account_id");
    return HttpResponse::json(sip_account_json(accessible_account(*r.accounts, caller, account_id)));
}

HttpResponse update_account(const AccountRoutes& r, HttpRequest& request) {
    const auto caller = r.require_company_management(request);
    RequestValidator validator(request);
    const Uuid account_id = validator.path_uuid("account_id");
    const AccountBody b = read_account_body(validator.json_body(), BodyKind::update);
    validator.finish();

    const auto current = accessible_account(*r.accounts, caller, account_id);
    // The loaded account serves for the access check and its company id; its other values are not
    // merged into the update. An optional name the client leaves out is thus passed on as empty,
    // not as the stored one.
    const auto account = answering_account_errors([&] {
        return r.accounts->update_account(account_id, current.company_id(), b.name, b.username, b.auth_username,
                                          b.from_user, b.outbound_caller_id, b.registration_enabled, b.secret);
    });
    return HttpResponse::json(sip_account_json(account));
}

HttpResponse change_secret(const AccountRoutes& r, HttpRequest& request) {
    const auto caller = r.require_company_management(request);
    RequestValidator validator(request);
    const Uuid account_id = validator.path_uuid("account_id");
    // Spaces count here: "pass " is passed on with its trailing space, while the create and update
    // routes would trim it to "pass".
    const std::string secret = validator.json_body().text("secret", EXACT_SECRET);
    validator.finish();

    const auto current = accessible_account(*r.accounts, caller, account_id);
    return HttpResponse::json(sip_account_json(
        answering_account_errors([&] { return r.accounts->change_secret(account_id, current.company_id(), secret); })));
}

// The status changes differ only in the service operation they call.
template <SipAccount (SipAccountService::*change)(const Uuid&, const Uuid&)>
HttpResponse change_status(const AccountRoutes& r, HttpRequest& request) {
    // The operation is a template argument, so each instantiation is a plain function that bind
    // accepts. There is no body to check, so the path id is read without a validator.
    const auto caller = r.require_company_management(request);
    const Uuid account_id = read_path_uuid(request, "account_id");
    const auto current = accessible_account(*r.accounts, caller, account_id);
    // The outer parentheses are required because a call binds tighter than .*, and the pointer is
    // dereferenced first because shared_ptr has no ->* operator.
    return HttpResponse::json(sip_account_json(
        answering_account_errors([&] { return ((*r.accounts).*change)(account_id, current.company_id()); })));
}

}  // namespace

Router create_sip_account_router(std::shared_ptr<SipAccountService> account_service,
                                 std::shared_ptr<SipProviderService> provider_service,
                                 CurrentAccountDependency require_company_management) {
    // Checked while the router is built, so bad wiring fails at start-up and not on the first
    // request. The checks must precede the moves below, which leave these parameters empty.
    if (!account_service) throw TypeError("account_service must be an instance of SipAccountService.");
    if (!provider_service) throw TypeError("provider_service must be an instance of SipProviderService.");
    require_guard(require_company_management, "require_company_management");

    const auto bind = bind_to(
        AccountRoutes{std::move(account_service), std::move(provider_service), std::move(require_company_management)});
    Router router("/api/sip");
    router.get("/providers/{provider_id}/accounts", bind(list_accounts));
    // Routes that read a body take json_route() for its 64 KiB limit; the others keep the router's
    // default options.
    router.post("/providers/{provider_id}/accounts", bind(create_account), json_route());
    router.get("/accounts/{account_id}", bind(read_account));
    router.put("/accounts/{account_id}", bind(update_account), json_route());
    router.post("/accounts/{account_id}/secret", bind(change_secret), json_route());
    router.post("/accounts/{account_id}/activate", bind(change_status<&SipAccountService::activate_account>));
    router.post("/accounts/{account_id}/suspend", bind(change_status<&SipAccountService::suspend_account>));
    router.post("/accounts/{account_id}/archive", bind(change_status<&SipAccountService::archive_account>));
    return router;
}

}  // namespace quorvel::backend
