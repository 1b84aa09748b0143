/*
 * Serves reading, creating and deleting the WhatsApp integration of the company named in the path.
 * The router factory checks its two dependencies, bundles them and binds that bundle to three free
 * functions, one per HTTP method. Each handler first passes through the same access check, which
 * yields the company id, and then looks up the integration by that id. What the lookup finds
 * decides between an answer and a 404 or 409 error.
 */
#include "backend/api/whatsapp_routes.hpp"

#include <optional>
#include <string>

#include "backend/api/record_json.hpp"
#include "backend/api/route_binding.hpp"
#include "backend/http/http_error.hpp"
#include "backend/http/request_validation.hpp"
#include "common/errors.hpp"

namespace quorvel::backend {

namespace {

using domain::WhatsAppIntegration;

// With no integration this gives connected false and integration null, so a read answers normally
// rather than with 404. The emptiness test has to stand before the dereference.
Json state_json(const std::optional<WhatsAppIntegration>& integration) {
    return Json{{"connected", integration && integration->is_connected()},
                {"integration", integration ? whatsapp_integration_json(*integration) : Json(nullptr)}};
}

// The guard, then the path's company, then whether this account may touch it: the company id as
// the service keys it.
std::string company_of(const CurrentAccountDependency& require_company_management, const HttpRequest& request) {
    const auto account = require_company_management(request);
    const Uuid company_id = read_path_uuid(request, "company_id");
    ensure_company_access(account, company_id);
    return company_id.to_string();
}

struct WhatsAppRoutes {
    std::shared_ptr<application::WhatsAppIntegrationService> service;
    CurrentAccountDependency require_company_management;
};

HttpResponse read_integration(const WhatsAppRoutes& r, HttpRequest& request) {
    const std::string company_id = company_of(r.require_company_management, request);
    return HttpResponse::json(state_json(r.service->get_for_company(company_id)));
}

// A store that refuses the record (a creation that lost a race, a company that exists nowhere)
// raises a ValueError, which the application answers 422.
HttpResponse create_integration(const WhatsAppRoutes& r, HttpRequest& request) {
    const std::string company_id = company_of(r.require_company_management, request);
    // Lookup and creation are separate calls, so two simultaneous requests can both pass this
    // check; it gives the ordinary duplicate its clear 409.
    if (r.service->get_for_company(company_id)) throw HttpError(409, "Company already has a WhatsApp integration.");
    return HttpResponse::json(state_json(r.service->create_pending(company_id)), 201);
}

HttpResponse delete_integration(const WhatsAppRoutes& r, HttpRequest& request) {
    const std::string company_id = company_of(r.require_company_management, request);
    // Deletion goes by the integration's own id, which is taken from the checked company's record
    // and not from the request. Repeating a completed delete finds nothing and gets 404.
    const auto integration = r.service->get_for_company(company_id);
    if (!integration) throw HttpError(404, "WhatsApp integration was not found.");
    r.service->delete_integration(integration->integration_id());
    return HttpResponse::no_content();
}

}  // namespace

Router create_whatsapp_router(std::shared_ptr<application::WhatsAppIntegrationService> integration_service,
                              CurrentAccountDependency require_company_management) {
    if (!integration_service) {
        throw TypeError("integration_service must be an instance of WhatsAppIntegrationService.");
    }
    require_guard(require_company_management, "require_company_management");

    // The moves empty both parameters, so the checks above must come first.
    const auto bind = bind_to(WhatsAppRoutes{std::move(integration_service), std::move(require_company_management)});
    // The placeholder must keep the name company_id, under which company_of reads it.
    Router router("/api/companies/{company_id}/whatsapp");
    router.get("", bind(read_integration));
    router.post("", bind(create_integration));
    router.delete_("", bind(delete_integration));
    return router;
}

}  // namespace quorvel::backend
