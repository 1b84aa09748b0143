#include "backend/api/company_routes.hpp"

#include <optional>
#include <string>
#include <utility>

#include "backend/api/record_json.hpp"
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
constexpr TextRule LEGAL_NAME{.max_length = 180};

struct RegisterCompanyRequest {
    std::string company_name;
    std::optional<std::string> company_legal_name;
    std::string company_email;
    std::string administrator_name;
    std::string administrator_email;
    std::string administrator_password;
};

struct CompanyRequest {
    std::string name;
    std::optional<std::string> legal_name;
    std::string email;
    std::string license_type;
    std::string status;
};

std::string license_type_field(JsonFields& f, bool required) {
    static constexpr auto key = "license_type";
    return required ? f.choice(key, {"trial", "monthly", "annual", "enterprise", "partner", "lifetime"})
                    : f.choice_or(key, {"trial", "monthly", "annual", "enterprise", "partner", "lifetime"}, "trial");
}

// The service's refusals that name a missing or clashing company, as the routes answer them.
std::optional<int> company_status(const std::exception& error) {
    if (is_any_of<CompanyNotFoundError>(error)) return 404;
    if (is_any_of<CompanyAlreadyExistsError>(error)) return 409;
    return std::nullopt;
}

template <class Body>
domain::Company answering_company_errors(Body body) {
    return answering_errors(body, company_status);
}

// The sign-up's refusals: a clash 409, a failed store 500, the records' and the policy's rules 422.
std::optional<int> registration_status(const std::exception& error) {
    if (is_any_of<application::CompanyRegistrationAlreadyExistsError>(error)) return 409;
    if (is_any_of<application::CompanyRegistrationFailedError>(error)) return 500;
    if (is_any_of<TypeError, ValueError>(error)) return 422;
    return std::nullopt;
}

}  // namespace

Router create_company_registration_router(std::shared_ptr<application::CompanyRegistrationService> registration_service) {
    if (!registration_service) {
        throw TypeError("registration_service must be an instance of CompanyRegistrationService.");
    }
    Router router("/api/company-registration");
    router.post(
        "",
        [registration_service](HttpRequest& request) {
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
            const auto result = answering_errors(
                [&] {
                    return registration_service->register_company(
                        body.company_name, body.company_email, body.administrator_name, body.administrator_email,
                        body.administrator_password, body.company_legal_name);
                },
                registration_status);
            return HttpResponse::json(Json{{"access_token", result.access_token},
                                           {"token_type", result.token_type},
                                           {"company", company_json(result.company)},
                                           {"administrator", platform_user_json(result.administrator)},
                                           {"account", auth_account_json(result.account)}},
                                      201);
        },
        json_route());
    return router;
}

Router create_company_router(std::shared_ptr<application::CompanyService> company_service,
                             CurrentAccountDependency require_super_administrator,
                             CurrentAccountDependency require_company_management,
                             CurrentAccountDependency require_company_supervision) {
    if (!company_service) throw TypeError("company_service must be an instance of CompanyService.");
    require_guard(require_super_administrator, "require_super_administrator");
    require_guard(require_company_management, "require_company_management");
    require_guard(require_company_supervision, "require_company_supervision");

    Router router("/api/companies");

    router.get("", [company_service, require_company_supervision](HttpRequest& request) {
        const auto account = require_company_supervision(request);
        if (account.is_super_admin()) {
            return HttpResponse::json(item_list_json(company_service->list_companies(), company_json));
        }
        if (!account.company_id()) throw HttpError(403, "Authentication account is not assigned to a company.");
        const auto company = answering_company_errors([&] { return company_service->get_company(*account.company_id()); });
        return HttpResponse::json(item_list_json(std::vector{company}, company_json));
    });

    router.post(
        "",
        [company_service, require_super_administrator](HttpRequest& request) {
            require_super_administrator(request);
            const auto body = read_json_body<CompanyRequest>(request, [](JsonFields& f, CompanyRequest& r) {
                r.name = f.text("name", COMPANY_NAME);
                r.legal_name = f.optional_text("legal_name", LEGAL_NAME);
                r.email = f.email("email");
                r.license_type = license_type_field(f, false);
            });
            const auto company = answering_company_errors([&] {
                return company_service->create_company(body.name, body.email, body.legal_name,
                                                       domain::enum_from_value<CompanyLicenseType>(body.license_type));
            });
            return HttpResponse::json(company_json(company), 201);
        },
        json_route());

    router.get("/{company_id}", [company_service, require_company_supervision](HttpRequest& request) {
        const auto account = require_company_supervision(request);
        RequestValidator validator(request);
        const Uuid company_id = validator.path_uuid("company_id");
        validator.finish();
        ensure_company_access(account, company_id);
        return HttpResponse::json(
            company_json(answering_company_errors([&] { return company_service->get_company(company_id); })));
    });

    router.put(
        "/{company_id}",
        [company_service, require_company_management](HttpRequest& request) {
            const auto account = require_company_management(request);
            RequestValidator validator(request);
            const Uuid company_id = validator.path_uuid("company_id");
            CompanyRequest body;
            auto& f = validator.json_body();
            body.name = f.text("name", COMPANY_NAME);
            body.legal_name = f.optional_text("legal_name", LEGAL_NAME);
            body.email = f.email("email");
            body.license_type = license_type_field(f, true);
            body.status = f.choice("status", {"active", "suspended", "archived"});
            validator.finish();

            ensure_company_access(account, company_id);
            const auto license_type = domain::enum_from_value<CompanyLicenseType>(body.license_type);
            const auto status = domain::enum_from_value<CompanyStatus>(body.status);
            const auto updated = answering_company_errors([&] {
                const auto stored = company_service->get_company(company_id);
                if (!account.is_super_admin()) {
                    if (license_type != stored.license_type()) {
                        throw HttpError(403, "Only Super Administrator can change company license.");
                    }
                    if (status != stored.status()) {
                        throw HttpError(403, "Only Super Administrator can change company status.");
                    }
                }
                return company_service->update_company(company_id, body.name, body.email, body.legal_name,
                                                       license_type, status);
            });
            return HttpResponse::json(company_json(updated));
        },
        json_route());

    router.post("/{company_id}/archive", [company_service, require_super_administrator](HttpRequest& request) {
        require_super_administrator(request);
        RequestValidator validator(request);
        const Uuid company_id = validator.path_uuid("company_id");
        validator.finish();
        return HttpResponse::json(
            company_json(answering_company_errors([&] { return company_service->archive_company(company_id); })));
    });

    return router;
}

}  // namespace quorvel::backend
