/*
 * Trims and checks the company id, then passes the work to the repository, refusing a second
 * integration for the same company before anything is saved.
 */
#include "application/whatsapp/whatsapp_integration_service.hpp"

#include "application/shared/require_collaborator.hpp"
#include "common/errors.hpp"
#include "common/text.hpp"

namespace quorvel::application {

namespace {

// The blank check looks at the stripped text, so "  " is refused just like "", while " a1 " goes
// on as "a1" and matches a record stored under that id.
std::string require_company_id(std::string_view company_id) {
    std::string stripped = text::strip(company_id);
    if (stripped.empty()) throw ValueError("company_id cannot be empty.");
    return stripped;
}

}  // namespace

// The clock is kept by address, not copied, so it must outlive the service.
WhatsAppIntegrationService::WhatsAppIntegrationService(std::shared_ptr<domain::WhatsAppIntegrationRepository> repository,
                                                       const WallClock& clock)
    : repository_(require_collaborator(std::move(repository), "repository must implement WhatsAppIntegrationRepository.")),
      clock_(&clock) {}

domain::WhatsAppIntegration WhatsAppIntegrationService::create_pending(std::string_view company_id,
                                                                       domain::WhatsAppProvider provider) {
    const std::string id = require_company_id(company_id);
    // This check gives the clear message in the ordinary case. Another caller may still save
    // between it and the save below, and then the save is what refuses.
    if (repository_->get_by_company_id(id)) throw ValueError("Company already has a WhatsApp integration.");
    auto integration = domain::WhatsAppIntegration::create_pending(id, provider, *clock_);
    repository_->save(integration);
    return integration;
}

std::optional<domain::WhatsAppIntegration> WhatsAppIntegrationService::get_for_company(
    std::string_view company_id) const {
    return repository_->get_by_company_id(require_company_id(company_id));
}

bool WhatsAppIntegrationService::delete_integration(const domain::WhatsAppIntegrationId& integration_id) {
    return repository_->delete_integration(integration_id);
}

}  // namespace quorvel::application
