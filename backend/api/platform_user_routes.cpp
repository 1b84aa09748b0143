/*
 * Serves the listing, reading, changing and archiving of a company's users. Reads go through the
 * user service and are checked against the account's company in this code. Changes go to the
 * management service together with the acting account, and that service decides what the actor may
 * do. Its refusals come back as exceptions, which management_status turns into codes. The factory
 * at the end checks the services and guards and binds them to the handlers in one struct.
 */
#include "backend/api/platform_user_routes.hpp"

#include <optional>
#include <string>
#include <utility>

#include "application/platform_users/platform_user_errors.hpp"
#include "application/platform_users/platform_user_management_errors.hpp"
#include "backend/api/record_json.hpp"
#include "backend/api/route_binding.hpp"
#include "backend/api/route_errors.hpp"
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
std::optional<int> management_status(const std::exception& error) {
    // The tests run from special to general. PlatformUserManagementError stands for the whole
    // family, so testing it first would turn the 404 and 403 cases into 409.
    if (is_any_of<ManagedPlatformUserNotFoundError, ManagedAuthAccountNotFoundError,
                  ManagedPlatformUserCompanyNotFoundError>(error)) {
        return 404;
    }
    if (is_any_of<PlatformUserCompanyAccessError, PlatformUserCompanyChangeForbiddenError,
                  PlatformUserRoleAssignmentForbiddenError, PlatformUserSelfManagementError>(error)) {
        return 403;
    }
    if (is_any_of<PlatformUserManagementError>(error)) return 409;
    if (is_any_of<TypeError, ValueError>(error)) return 422;
    return std::nullopt;
}

// Used by the two read routes, where a missing record is the only refusal with a status. The
// optional around 404 gives both arms of the conditional a common type.
std::optional<int> not_found_status(const std::exception& error) {
    return is_any_of<PlatformUserNotFoundError, PlatformUserCompanyNotFoundError>(error) ? std::optional(404)
                                                                                         : std::nullopt;
}

// For management calls that return the changed user; the read routes call answering_errors
// directly with not_found_status.
template <class Body>
domain::PlatformUser answering_management_errors(Body body) {
    return answering_errors(body, management_status);
}

// Reads use the first service and the supervision guard, while changes use the second service and
// the management guard.
struct UserRoutes {
    std::shared_ptr<PlatformUserService> users;
    std::shared_ptr<PlatformUserManagementService> management;
    CurrentAccountDependency require_company_management;
    CurrentAccountDependency require_company_supervision;
};

HttpResponse list_users(const UserRoutes& r, HttpRequest& request) {
    const auto account = r.require_company_supervision(request);
    // The company to list is worked out from the account and the request together. The optional is
    // handed to the service as it is, empty or not.
    const std::optional<Uuid> company_id = listed_company(account, request);
    return HttpResponse::json(item_list_json(
        answering_errors([&] { return r.users->list_users(company_id); }, not_found_status), platform_user_json));
}

HttpResponse read_user(const UserRoutes& r, HttpRequest& request) {
    const auto account = r.require_company_supervision(request);
    const Uuid user_id = read_path_uuid(request, "user_id");
    // The path gives only the user id, so the record has to be loaded before its company can be
    // checked. An unknown id is therefore 404, and a user of another company is refused only after
    // the lookup.
    const auto user = answering_errors([&] { return r.users->get_user(user_id); }, not_found_status);
    ensure_company_access(account, user.company_id());
    return HttpResponse::json(platform_user_json(user));
}

HttpResponse update_user(const UserRoutes& r, HttpRequest& request) {
    // The account is kept, not just checked, because the service needs to know who is acting.
    const auto actor = r.require_company_management(request);
    RequestValidator validator(request);
    const Uuid user_id = validator.path_uuid("user_id");
    auto& f = validator.json_body();
    // This is the company the user should belong to after the change, and it may differ from the
    // stored one. Whether the actor may make such a move is for the service to say;
    // PlatformUserCompanyChangeForbiddenError is answered 403.
    const Uuid company_id = f.uuid("company_id");
    const std::string name = f.text("name", {.min_length = 2, .max_length = 120});
    const std::string email = f.email("email");
    // Unlike the list for new invitations, this one has no "super_administrator", so that role is
    // refused before the service is called.
    const std::string role = f.choice("role", {"company_administrator", "supervisor", "operator"});
    const std::string status = f.choice("status", {"active", "suspended", "archived"});
    // Closes the validation of path and body before the service sees a value.
    validator.finish();

    return HttpResponse::json(platform_user_json(answering_management_errors([&] {
        return r.management->update_user(actor, user_id, company_id, name, email,
                                         domain::enum_from_value<PlatformUserRole>(role),
                                         domain::enum_from_value<PlatformUserStatus>(status));
    })));
}

HttpResponse archive_user(const UserRoutes& r, HttpRequest& request) {
    // There is no company check in this handler: the actor travels with the id, and a refusal such
    // as PlatformUserSelfManagementError becomes a 403.
    const auto actor = r.require_company_management(request);
    const Uuid user_id = read_path_uuid(request, "user_id");
    return HttpResponse::json(
        platform_user_json(answering_management_errors([&] { return r.management->archive_user(actor, user_id); })));
}

}  // namespace

Router create_platform_user_router(std::shared_ptr<PlatformUserService> user_service,
                                   std::shared_ptr<PlatformUserManagementService> management_service,
                                   CurrentAccountDependency require_company_management,
                                   CurrentAccountDependency require_company_supervision) {
    // Both services and both guards are checked before they are moved, so a wiring mistake stops
    // the router from being built.
    if (!user_service) throw TypeError("user_service must be an instance of PlatformUserService.");
    if (!management_service) {
        throw TypeError("management_service must be an instance of PlatformUserManagementService.");
    }
    require_guard(require_company_management, "require_company_management");
    require_guard(require_company_supervision, "require_company_supervision");

    // Filled by position; the two guards have one type, so the compiler would not notice if they
    // changed places.
    const auto bind =
        bind_to(UserRoutes{std::move(user_service), std::move(management_service),
                           std::move(require_company_management), std::move(require_company_supervision)});
    Router router("/api/users");
    router.get("", bind(list_users));
    router.get("/{user_id}", bind(read_user));
    // Only this route reads a JSON body, so only it is given json_route().
    router.put("/{user_id}", bind(update_user), json_route());
    router.post("/{user_id}/archive", bind(archive_user));
    return router;
}

}  // namespace quorvel::backend
