#pragma once

#include <memory>

#include "application/sip/sip_provider_service.hpp"
#include "backend/api/access_guards.hpp"
#include "backend/http/router.hpp"

namespace quorvel::backend {

// /api/sip/providers: a company's administrator (and the super administrator) create and maintain
// the company's SIP providers; its supervisors read them. A provider holds connection settings
// only: neither its accounts nor their live registrations change with it.
Router create_sip_provider_router(std::shared_ptr<application::SipProviderService> provider_service,
                                  CurrentAccountDependency require_company_management,
                                  CurrentAccountDependency require_company_supervision);

}  // namespace quorvel::backend
