#pragma once

#include <memory>

#include "application/whatsapp/whatsapp_integration_service.hpp"
#include "backend/api/access_guards.hpp"
#include "backend/http/router.hpp"

namespace quorvel::backend {

// /api/companies/{company_id}/whatsapp: a company's administrators (and the super administrator)
// read, create (pending) and delete the company's one WhatsApp integration.
Router create_whatsapp_router(std::shared_ptr<application::WhatsAppIntegrationService> integration_service,
                              CurrentAccountDependency require_company_management);

}  // namespace quorvel::backend
