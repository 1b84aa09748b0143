#include "backend/api/platform_user_routes.hpp"

#include <optional>
#include <string>
#include <utility>

#include "application/platform_users/platform_user_errors.hpp"
#include "application/platform_users/platform_user_management_errors.hpp"
#include "backend/api/record_json.hpp"
#include "backend/api/route_limits.hpp"
#include "backend/http/http_error.hpp"
#include "backend/http/request_validation.hpp"
#include "common/errors.hpp"

namespace quorvel::backend {

namespace {

using namespace application;
using domain::PlatformUserRole;
using domain::PlatformUserStatus;

// How a management refusal is answered: the missing records 404, what the actor may not do 403, the
// rest of the family (clashes, unavailable companies, store refusals) 409, bad record values 422.
template <class Body>
domain::PlatformUser answering_management_errors(Body body) {
    try {
        return body();
    } catch (const ManagedPlatformUserNotFoundError& e) {
        throw HttpError(404, e.what());
    } catch (const ManagedAuthAccountNotFoundError& e) {
        throw HttpError(404, e.what());
    } catch (const ManagedPlatformUserCompanyNotFoundError& e) {
        throw HttpError(404, e.what());
    } catch (const PlatformUserCompanyAccessError& e) {
        throw HttpError(403, e.what());
    } catch (const PlatformUserCompanyChangeForbiddenError& e) {
        throw HttpError(403, e.what());
    } catch (const PlatformUserRoleAssignmentForbiddenError& e) {
        throw HttpError(403, e.what());
    } catch (const PlatformUserSelfManagementError& e) {
        throw HttpError(403, e.what());
    } catch (const PlatformUserManagementError& e) {
        throw HttpError(409, e.what());
    } catch (const TypeError& e) {
        throw HttpError(422, e.what());
    } catch (const ValueError& e) {
        throw HttpError(422, e.what());
    }
}

void require(const CurrentAccountDependency& guard, const char* name) {
    if (!guard) throw TypeError(std::string(name) + " must be callable.");
}

Uuid user_id_of(const HttpRequest& request) {
    RequestValidator validator(request);
    const Uuid user_id = validator.path_uuid("user_id");
    validator.finish();
    return user_id;
}

}  // namespace

Router create_platform_user_router(std::shared_ptr<PlatformUserService> user_service,
                                   std::shared_ptr<PlatformUserManagementService> management_service,
                                   CurrentAccountDependency require_company_management,
                                   CurrentAccountDependency require_company_supervision) {
    if (!user_service) throw TypeError("user_service must be an instance of PlatformUserService.");
    if (!management_service) {
        throw TypeError("management_service must be an instance of PlatformUserManagementService.");
    }
    require(require_company_management, "require_company_management");
    require(require_company_supervision, "require_company_supervision");

    Router router("/api/users");

    router.get("", [user_service, require_company_supervision](HttpRequest& request) {
        const auto account = require_company_supervision(request);
        RequestValidator validator(request);
        const std::optional<Uuid> requested = validator.query_uuid("company_id");
        validator.finish();

        std::optional<Uuid> company_id = requested;
        if (!account.is_super_admin()) {
            if (!account.company_id()) throw HttpError(403, "Authentication account is not assigned to a company.");
            if (requested) ensure_company_access(account, *requested);
            company_id = account.company_id();
        }
        try {
            return HttpResponse::json(item_list_json(user_service->list_users(company_id), platform_user_json));
        } catch (const PlatformUserCompanyNotFoundError& e) {
            throw HttpError(404, e.what());
        }
    });

    router.get("/{user_id}", [user_service, require_company_supervision](HttpRequest& request) {
        const auto account = require_company_supervision(request);
        const Uuid user_id = user_id_of(request);
        std::optional<domain::PlatformUser> user;
        try {
            user = user_service->get_user(user_id);
        } catch (const PlatformUserNotFoundError& e) {
            throw HttpError(404, e.what());
        }
        ensure_company_access(account, user->company_id());
        return HttpResponse::json(platform_user_json(*user));
    });

    router.put(
        "/{user_id}",
        [management_service, require_company_management](HttpRequest& request) {
            const auto actor = require_company_management(request);
            RequestValidator validator(request);
            const Uuid user_id = validator.path_uuid("user_id");
            auto& f = validator.json_body();
            const Uuid company_id = f.uuid("company_id");
            const std::string name = f.text("name", {.min_length = 2, .max_length = 120});
            const std::string email = f.email("email");
            const std::string role = f.choice("role", {"company_administrator", "supervisor", "operator"});
            const std::string status = f.choice("status", {"active", "suspended", "archived"});
            validator.finish();

            return HttpResponse::json(platform_user_json(answering_management_errors([&] {
                return management_service->update_user(actor, user_id, company_id, name, email,
                                                       domain::enum_from_value<PlatformUserRole>(role),
                                                       domain::enum_from_value<PlatformUserStatus>(status));
            })));
        },
        json_route());

    router.post("/{user_id}/archive", [management_service, require_company_management](HttpRequest& request) {
        const auto actor = require_company_management(request);
        const Uuid user_id = user_id_of(request);
        return HttpResponse::json(platform_user_json(
            answering_management_errors([&] { return management_service->archive_user(actor, user_id); })));
    });

    return router;
}

}  // namespace quorvel::backend
