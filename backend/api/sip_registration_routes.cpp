#include "backend/api/sip_registration_routes.hpp"

#include <optional>
#include <string>
#include <utility>

#include "application/sip/sip_account_errors.hpp"
#include "application/sip/sip_registration_errors.hpp"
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
    RequestValidator validator(request);
    const Uuid account_id = validator.path_uuid("account_id");
    validator.finish();
    const auto account =
        answering_errors([&] { return account_service.get_account(account_id); }, registration_status);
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

}  // namespace

Router create_sip_registration_router(std::shared_ptr<SipRegistrationService> registration_service,
                                      std::shared_ptr<SipAccountService> account_service,
                                      CurrentAccountDependency require_company_management,
                                      CurrentAccountDependency require_company_supervision) {
    if (!registration_service) {
        throw TypeError("registration_service must be an instance of SipRegistrationService.");
    }
    if (!account_service) throw TypeError("account_service must be an instance of SipAccountService.");
    require_guard(require_company_management, "require_company_management");
    require_guard(require_company_supervision, "require_company_supervision");

    Router router("/api/sip/accounts");

    using Operation = SipRegistration (*)(SipRegistrationService&, const Uuid&, const Uuid&);
    using Answer = HttpResponse (*)(const SipRegistration&);
    // A failed probe is an answer, not a refusal: its outcome is in the record.
    const Answer plain = [](const SipRegistration& registration) {
        return HttpResponse::json(sip_registration_json(registration));
    };
    struct RouteSpec {
        HttpMethod method;
        const char* path;
        const CurrentAccountDependency* guard;
        Operation operation;
        Answer answer;
    };
    const RouteSpec routes[] = {
        {HttpMethod::get, "/{account_id}/registration", &require_company_supervision,
         [](SipRegistrationService& s, const Uuid& a, const Uuid& c) { return s.get_registration(a, c); }, plain},
        {HttpMethod::post, "/{account_id}/registration/test", &require_company_management,
         [](SipRegistrationService& s, const Uuid& a, const Uuid& c) { return s.test_registration(a, c); }, plain},
        {HttpMethod::post, "/{account_id}/registration/register", &require_company_management,
         [](SipRegistrationService& s, const Uuid& a, const Uuid& c) { return s.register_account(a, c); }, answer_change},
        {HttpMethod::post, "/{account_id}/registration/unregister", &require_company_management,
         [](SipRegistrationService& s, const Uuid& a, const Uuid& c) { return s.unregister(a, c); }, answer_change},
    };
    for (const RouteSpec& route : routes) {
        router.add(route.method, route.path,
                   [registration_service, account_service, guard = *route.guard, operation = route.operation,
                    answer = route.answer](HttpRequest& request) {
                       const auto caller = guard(request);
                       const TargetAccount target = accessible_account(*account_service, caller, request);
                       return answer(answering_errors(
                           [&] { return operation(*registration_service, target.account_id, target.company_id); },
                           registration_status));
                   });
    }

    return router;
}

}  // namespace quorvel::backend
