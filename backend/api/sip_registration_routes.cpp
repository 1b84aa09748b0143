#include "backend/api/sip_registration_routes.hpp"

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "application/sip/sip_account_errors.hpp"
#include "application/sip/sip_registration_errors.hpp"
#include "backend/api/route_binding.hpp"
#include "backend/api/route_errors.hpp"
#include "backend/api/sip_record_json.hpp"
#include "backend/http/http_error.hpp"
#include "backend/http/request_validation.hpp"
#include "common/errors.hpp"

namespace quorvel::backend {

namespace {

using namespace application;
using domain::SipRegistration;
using domain::SipRegistrationState;

// A missing account 404; an account that may not be registered now, or whose provider is gone or
// belongs elsewhere, 409. A secret that no longer decrypts reaches the application's 422 answer.
std::optional<int> registration_status(const std::exception& error) {
    if (is_any_of<SipAccountNotFoundError>(error)) return 404;
    if (is_any_of<SipRegistrationServiceError>(error)) return 409;
    return std::nullopt;
}

// The account named by the path and its company, once the caller may touch that company.
struct TargetAccount {
    Uuid account_id;
    Uuid company_id;
};

TargetAccount accessible_account(const SipAccountService& account_service, const domain::AuthAccount& caller,
                                 const HttpRequest& request) {
    const Uuid account_id = read_path_uuid(request, "account_id");
    const auto account = answering_errors([&] { return account_service.get_account(account_id); }, registration_status);
    ensure_company_access(caller, account.company_id());
    return TargetAccount{account_id, account.company_id()};
}

// A register or unregister that ended "failed" is a refusal; the runtime keeps the failed record, so
// a read shows it until its next attempt.
HttpResponse answer_change(const SipRegistration& registration) {
    if (registration.state() == SipRegistrationState::FAILED) {
        throw HttpError(409, registration.last_error().value_or("SIP registration operation failed."));
    }
    return HttpResponse::json(sip_registration_json(registration));
}

struct RegistrationRoutes {
    std::shared_ptr<SipRegistrationService> registrations;
    std::shared_ptr<SipAccountService> accounts;
    CurrentAccountDependency require_company_management;
    CurrentAccountDependency require_company_supervision;
    std::shared_ptr<SipExchangeLimits> exchanges;
};

// The wait a refused client is told: an exchange with a provider that does not answer lasts a few
// seconds.
constexpr const char* EXCHANGE_RETRY_AFTER_SECONDS = "3";

// A place among the company's exchanges with providers, or 429 while it has all it may.
SipExchangeLimits::Slot exchange_slot(SipExchangeLimits& exchanges, const Uuid& company_id) {
    auto slot = exchanges.try_acquire(company_id);
    if (!slot) {
        HttpHeaders headers;
        headers.set("Retry-After", EXCHANGE_RETRY_AFTER_SECONDS);
        throw HttpError(429,
                        std::string("Too many SIP registration requests of this company are in progress; "
                                    "try again shortly."),
                        std::move(headers));
    }
    return std::move(*slot);
}

// Runs the service operation on the account the path names, once the guard has admitted the caller
// and the caller may touch the account's company. An operation that talks to the provider first
// takes one of the company's exchange places.
template <auto operation, bool exchange = true>
SipRegistration on_account(const RegistrationRoutes& r, const CurrentAccountDependency& guard, HttpRequest& request) {
    const auto caller = guard(request);
    const TargetAccount target = accessible_account(*r.accounts, caller, request);
    std::optional<SipExchangeLimits::Slot> slot;
    if constexpr (exchange) slot.emplace(exchange_slot(*r.exchanges, target.company_id));
    return answering_errors(
        [&] { return std::invoke(operation, *r.registrations, target.account_id, target.company_id); },
        registration_status);
}

HttpResponse read_registration(const RegistrationRoutes& r, HttpRequest& request) {
    return HttpResponse::json(sip_registration_json(
        on_account<&SipRegistrationService::get_registration, false>(r, r.require_company_supervision, request)));
}

// A failed probe is an answer, not a refusal: its outcome is in the record.
HttpResponse test_registration(const RegistrationRoutes& r, HttpRequest& request) {
    return HttpResponse::json(sip_registration_json(
        on_account<&SipRegistrationService::test_registration>(r, r.require_company_management, request)));
}

HttpResponse register_account(const RegistrationRoutes& r, HttpRequest& request) {
    return answer_change(
        on_account<&SipRegistrationService::register_account>(r, r.require_company_management, request));
}

HttpResponse unregister_account(const RegistrationRoutes& r, HttpRequest& request) {
    return answer_change(on_account<&SipRegistrationService::unregister>(r, r.require_company_management, request));
}

}  // namespace

Router create_sip_registration_router(std::shared_ptr<SipRegistrationService> registration_service,
                                      std::shared_ptr<SipAccountService> account_service,
                                      CurrentAccountDependency require_company_management,
                                      CurrentAccountDependency require_company_supervision,
                                      std::shared_ptr<SipExchangeLimits> exchanges) {
    if (!registration_service) {
        throw TypeError("registration_service must be an instance of SipRegistrationService.");
    }
    if (!account_service) throw TypeError("account_service must be an instance of SipAccountService.");
    require_guard(require_company_management, "require_company_management");
    require_guard(require_company_supervision, "require_company_supervision");

    if (!exchanges) exchanges = std::make_shared<SipExchangeLimits>();
    const RouteOptions on_exchange_pool{.pool = exchanges->pool()};
    const auto bind = bind_to(RegistrationRoutes{std::move(registration_service), std::move(account_service),
                                                 std::move(require_company_management),
                                                 std::move(require_company_supervision), std::move(exchanges)});
    Router router("/api/sip/accounts");
    router.get("/{account_id}/registration", bind(read_registration));
    router.post("/{account_id}/registration/test", bind(test_registration), on_exchange_pool);
    router.post("/{account_id}/registration/register", bind(register_account), on_exchange_pool);
    router.post("/{account_id}/registration/unregister", bind(unregister_account), on_exchange_pool);
    return router;
}

}  // namespace quorvel::backend
