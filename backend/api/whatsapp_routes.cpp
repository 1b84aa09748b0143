#include "backend/api/whatsapp_routes.hpp"

#include <optional>
#include <string>

#include "backend/http/http_error.hpp"
#include "backend/http/request_validation.hpp"
#include "common/errors.hpp"
#include "common/time.hpp"

namespace quorvel::backend {

namespace {

using domain::WhatsAppIntegration;

template <class Id>
Json optional_id(const std::optional<Id>& id) {
    return id ? Json(id->as_string()) : Json(nullptr);
}

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

Json optional_time(const std::optional<Instant>& time) { return time ? Json(to_iso(*time)) : Json(nullptr); }

Json integration_json(const WhatsAppIntegration& integration) {
    return Json{{"integration_id", integration.integration_id().as_string()},
                {"company_id", integration.company_id()},
                {"provider", domain::to_string(integration.provider())},
                {"status", domain::to_string(integration.status())},
                {"business_account_id", optional_id(integration.business_account_id())},
                {"phone_number_id", optional_id(integration.phone_number_id())},
                {"phone_number", optional_text(integration.phone_number())},
                {"display_name", optional_text(integration.display_name())},
                {"messaging_enabled", integration.messaging_enabled()},
                {"calling_enabled", integration.calling_enabled()},
                {"inbound_calling_enabled", integration.inbound_calling_enabled()},
                {"outbound_calling_enabled", integration.outbound_calling_enabled()},
                {"webhook_verified", integration.webhook_verified()},
                {"is_ready_for_calls", integration.is_ready_for_calls()},
                {"created_at", optional_time(integration.created_at())},
                {"updated_at", optional_time(integration.updated_at())}};
}

Json state_json(const std::optional<WhatsAppIntegration>& integration) {
    return Json{{"connected", integration && integration->is_connected()},
                {"integration", integration ? integration_json(*integration) : Json(nullptr)}};
}

// The guard, then the path's company, then whether this account may touch it: the company id as
// the service keys it.
std::string company_of(const CurrentAccountDependency& require_company_management, const HttpRequest& request) {
    const auto account = require_company_management(request);
    RequestValidator validator(request);
    const Uuid company_id = validator.path_uuid("company_id");
    validator.finish();
    ensure_company_access(account, company_id);
    return company_id.to_string();
}

}  // namespace

Router create_whatsapp_router(std::shared_ptr<application::WhatsAppIntegrationService> integration_service,
                              CurrentAccountDependency require_company_management) {
    if (!integration_service) {
        throw TypeError("integration_service must be an instance of WhatsAppIntegrationService.");
    }
    require_guard(require_company_management, "require_company_management");

    Router router("/api/companies/{company_id}/whatsapp");

    router.get("", [integration_service, require_company_management](HttpRequest& request) {
        const std::string company_id = company_of(require_company_management, request);
        return HttpResponse::json(state_json(integration_service->get_for_company(company_id)));
    });

    // A store that refuses the record (a creation that lost a race, a company that exists nowhere)
    // raises a ValueError, which the application answers 422.
    router.post("", [integration_service, require_company_management](HttpRequest& request) {
        const std::string company_id = company_of(require_company_management, request);
        if (integration_service->get_for_company(company_id)) {
            throw HttpError(409, "Company already has a WhatsApp integration.");
        }
        return HttpResponse::json(state_json(integration_service->create_pending(company_id)), 201);
    });

    router.delete_("", [integration_service, require_company_management](HttpRequest& request) {
        const std::string company_id = company_of(require_company_management, request);
        const auto integration = integration_service->get_for_company(company_id);
        if (!integration) throw HttpError(404, "WhatsApp integration was not found.");
        integration_service->delete_integration(integration->integration_id());
        return HttpResponse::no_content();
    });

    return router;
}

}  // namespace quorvel::backend
