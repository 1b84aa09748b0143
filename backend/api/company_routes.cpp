/*
 * Answers the HTTP requests that sign up a company and manage company records. The two factories
 * at the end check their arguments, move them into a small struct and bind that struct to plain
 * handler functions, so it is the state the handlers share. A management handler runs its account
 * guard first, then reads the input, calls the service and renders the outcome with company_json.
 * The sign-up takes no guard at all. Service exceptions become HTTP codes through the status
 * functions near the top, which answering_errors is given along with the call.
 */
#include "backend/api/company_routes.hpp"

#include <optional>
#include <string>
#include <utility>

#include "backend/api/record_json.hpp"
#include "backend/api/route_binding.hpp"
#include "backend/api/route_errors.hpp"
#include "backend/api/route_limits.hpp"
#include "backend/http/http_error.hpp"
#include "backend/http/request_validation.hpp"
#include "common/errors.hpp"

namespace quorvel::backend {

namespace {

using application::CompanyAlreadyExistsError;
using application::CompanyNotFoundError;
using domain::CompanyLicenseType;
using domain::CompanyStatus;

constexpr TextRule COMPANY_NAME{.min_length = 2, .max_length = 120};
constexpr TextRule PERSON_NAME{.min_length = 2, .max_length = 120};
// Sets no minimum, unlike the two rules above, and goes with optional_text, so a request may leave
// the legal name out.
constexpr TextRule LEGAL_NAME{.max_length = 180};

struct RegisterCompanyRequest {
    std::string company_name;
    std::optional<std::string> company_legal_name;
    std::string company_email;
    std::string administrator_name;
    std::string administrator_email;
    std::string administrator_password;
};

// Shared by create_company and update_company. Creation never fills status, which stays an empty
// string there, so only update_company may convert it to an enum.
struct CompanyRequest {
    std::string name;
    std::optional<std::string> legal_name;
    std::string email;
    std::string license_type;
    std::string status;
};

// With required set, the field must be one of the listed names; without it, an absent field
// becomes "trial". The result is still text, which the handlers turn into CompanyLicenseType.
std::string license_type_field(JsonFields& f, bool required) {
    static constexpr auto key = "license_type";
    // The two lists must stay the same, and each name must be one that enum_from_value accepts for
    // CompanyLicenseType, since the handlers convert the text without a further check.
    return required ? f.choice(key, {"trial", "monthly", "annual", "enterprise", "partner", "lifetime"})
                    : f.choice_or(key, {"trial", "monthly", "annual", "enterprise", "partner", "lifetime"}, "trial");
}

// The service's refusals that name a missing or clashing company, as the routes answer them.
std::optional<int> company_status(const std::exception& error) {
    // An exception outside these two types gets nullopt, meaning that this function has no status
    // for it.
    if (is_any_of<CompanyNotFoundError>(error)) return 404;
    if (is_any_of<CompanyAlreadyExistsError>(error)) return 409;
    return std::nullopt;
}

// The fixed return type suits service calls that yield one company. The full listing returns many
// and is called without this wrapper.
template <class Body>
domain::Company answering_company_errors(Body body) {
    return answering_errors(body, company_status);
}

// The sign-up's refusals: a clash 409, a failed store 500, the records' and the policy's rules 422.
std::optional<int> registration_status(const std::exception& error) {
    // The first match wins, so the two registration errors are tested before the general TypeError
    // and ValueError. That keeps their 409 and 500 even if they derive from one of those.
    if (is_any_of<application::CompanyRegistrationAlreadyExistsError>(error)) return 409;
    if (is_any_of<application::CompanyRegistrationFailedError>(error)) return 500;
    if (is_any_of<TypeError, ValueError>(error)) return 422;
    return std::nullopt;
}

// Copied or moved into the binding once, when the router is built. The factory has already refused
// a null service, so the handler uses the pointer without a check.
struct RegistrationRoutes {
    std::shared_ptr<application::CompanyRegistrationService> service;
};

HttpResponse register_company(const RegistrationRoutes& r, HttpRequest& request) {
    // Inside this lambda r is the request body being filled, not the route struct of the enclosing
    // function. The lambda captures nothing, so the service is out of its reach.
    const auto body = read_json_body<RegisterCompanyRequest>(request, [](JsonFields& f, RegisterCompanyRequest& r) {
        r.company_name = f.text("company_name", COMPANY_NAME);
        r.company_legal_name = f.optional_text("company_legal_name", LEGAL_NAME);
        r.company_email = f.email("company_email");
        r.administrator_name = f.text("administrator_name", PERSON_NAME);
        r.administrator_email = f.email("administrator_email");
        // Never trimmed: the password is hashed exactly as typed.
        r.administrator_password =
            f.text("administrator_password", {.min_length = 8, .max_length = 256, .trim = false});
    });
    // Only the service call sits inside the mapping. Errors from reading the body above are raised
    // before it and never pass through registration_status.
    const auto result = answering_errors(
        [&] {
            return r.service->register_company(body.company_name, body.company_email, body.administrator_name,
                                               body.administrator_email, body.administrator_password,
                                               body.company_legal_name);
        },
        registration_status);
    // One answer carries the token and the three new records, so the client is logged in without a
    // second request.
    return HttpResponse::json(Json{{"access_token", result.access_token},
                                   {"token_type", result.token_type},
                                   {"company", company_json(result.company)},
                                   {"administrator", platform_user_json(result.administrator)},
                                   {"account", auth_account_json(result.account)}},
                              201);
}

// The three guards have the same type and differ only in which accounts they let through. Each
// handler calls its guard before it reads the path or the body.
struct CompanyRoutes {
    std::shared_ptr<application::CompanyService> service;
    CurrentAccountDependency require_super_administrator;
    CurrentAccountDependency require_company_management;
    CurrentAccountDependency require_company_supervision;
};

HttpResponse list_companies(const CompanyRoutes& r, HttpRequest& request) {
    const auto account = r.require_company_supervision(request);
    // A super administrator gets the whole list; other accounts go on and get at most their own
    // company.
    if (account.is_super_admin()) return HttpResponse::json(item_list_json(r.service->list_companies(), company_json));
    // Must stay ahead of the lookup below, which dereferences the optional company id.
    if (!account.company_id()) throw HttpError(403, "Authentication account is not assigned to a company.");
    const auto company = answering_company_errors([&] { return r.service->get_company(*account.company_id()); });
    // A single company is wrapped in a vector so that both kinds of caller receive the same list
    // shape.
    return HttpResponse::json(item_list_json(std::vector{company}, company_json));
}

HttpResponse create_company(const CompanyRoutes& r, HttpRequest& request) {
    // Called for its refusal alone; the account it yields is not needed here.
    r.require_super_administrator(request);
    const auto body = read_json_body<CompanyRequest>(request, [](JsonFields& f, CompanyRequest& c) {
        c.name = f.text("name", COMPANY_NAME);
        c.legal_name = f.optional_text("legal_name", LEGAL_NAME);
        c.email = f.email("email");
        // An absent plan is allowed on creation and becomes "trial".
        c.license_type = license_type_field(f, false);
    });
    const auto company = answering_company_errors([&] {
        return r.service->create_company(body.name, body.email, body.legal_name,
                                         domain::enum_from_value<CompanyLicenseType>(body.license_type));
    });
    return HttpResponse::json(company_json(company), 201);
}

HttpResponse read_company(const CompanyRoutes& r, HttpRequest& request) {
    const auto account = r.require_company_supervision(request);
    const Uuid company_id = read_path_uuid(request, "company_id");
    // The path already names the company, so access is checked before the service is asked for the
    // record.
    ensure_company_access(account, company_id);
    return HttpResponse::json(
        company_json(answering_company_errors([&] { return r.service->get_company(company_id); })));
}

// A company's administrator edits its details but neither its plan nor its status.
HttpResponse update_company(const CompanyRoutes& r, HttpRequest& request) {
    const auto account = r.require_company_management(request);
    // One validator reads both the path and the body. Its finish() has to come after the last
    // field is read and before a value is used.
    RequestValidator validator(request);
    const Uuid company_id = validator.path_uuid("company_id");
    CompanyRequest body;
    auto& f = validator.json_body();
    body.name = f.text("name", COMPANY_NAME);
    body.legal_name = f.optional_text("legal_name", LEGAL_NAME);
    body.email = f.email("email");
    // Required here, because a default would do harm: leaving the field out for an "annual"
    // company would otherwise ask for a change to "trial".
    body.license_type = license_type_field(f, true);
    body.status = f.choice("status", {"active", "suspended", "archived"});
    validator.finish();

    ensure_company_access(account, company_id);
    const auto license_type = domain::enum_from_value<CompanyLicenseType>(body.license_type);
    const auto status = domain::enum_from_value<CompanyStatus>(body.status);
    const auto updated = answering_company_errors([&] {
        // The stored record is loaded for comparison, and a missing company is answered 404 here,
        // before the update is tried.
        const auto stored = r.service->get_company(company_id);
        if (!account.is_super_admin()) {
            // A company administrator must send back the current plan and status. With "annual"
            // and "active" stored, sending those two passes, while "lifetime" is a 403. If both
            // differ, the plan's message is the one given.
            if (license_type != stored.license_type()) {
                throw HttpError(403, "Only Super Administrator can change company license.");
            }
            if (status != stored.status()) throw HttpError(403, "Only Super Administrator can change company status.");
        }
        return r.service->update_company(company_id, body.name, body.email, body.legal_name, license_type, status);
    });
    return HttpResponse::json(company_json(updated));
}

HttpResponse archive_company(const CompanyRoutes& r, HttpRequest& request) {
    r.require_super_administrator(request);
    // Archiving needs no body: the path id is the whole input, and the answer is the company as
    // the service returns it.
    const Uuid company_id = read_path_uuid(request, "company_id");
    return HttpResponse::json(
        company_json(answering_company_errors([&] { return r.service->archive_company(company_id); })));
}

}  // namespace

Router create_company_registration_router(
    std::shared_ptr<application::CompanyRegistrationService> registration_service) {
    // The null check has to precede the move below, which leaves this pointer empty.
    if (!registration_service) {
        throw TypeError("registration_service must be an instance of CompanyRegistrationService.");
    }
    // The lambda-like binder keeps the route struct for the handlers, so the service lives on
    // after this function returns.
    const auto bind = bind_to(RegistrationRoutes{std::move(registration_service)});
    Router router("/api/company-registration");
    router.post("", bind(register_company), password_route());
    return router;
}

Router create_company_router(std::shared_ptr<application::CompanyService> company_service,
                             CurrentAccountDependency require_super_administrator,
                             CurrentAccountDependency require_company_management,
                             CurrentAccountDependency require_company_supervision) {
    if (!company_service) throw TypeError("company_service must be an instance of CompanyService.");
    // Guards are checked while the parameters still hold them; the text argument is the name of
    // the parameter being checked.
    require_guard(require_super_administrator, "require_super_administrator");
    require_guard(require_company_management, "require_company_management");
    require_guard(require_company_supervision, "require_company_supervision");

    // Members are filled by position, and the three guards share one type. Swapping two of them
    // would still compile but would change who may call which route.
    const auto bind =
        bind_to(CompanyRoutes{std::move(company_service), std::move(require_super_administrator),
                              std::move(require_company_management), std::move(require_company_supervision)});
    Router router("/api/companies");
    router.get("", bind(list_companies));
    // The routes that read a JSON body are registered with json_route(). Archiving is a POST
    // without a body and does not use it.
    router.post("", bind(create_company), json_route());
    router.get("/{company_id}", bind(read_company));
    router.put("/{company_id}", bind(update_company), json_route());
    router.post("/{company_id}/archive", bind(archive_company));
    return router;
}

}  // namespace quorvel::backend
