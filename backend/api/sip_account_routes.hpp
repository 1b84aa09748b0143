#pragma once

#include <memory>

#include "application/sip/sip_account_service.hpp"
#include "application/sip/sip_provider_service.hpp"
#include "backend/api/access_guards.hpp"
#include "backend/http/router.hpp"

namespace quorvel::backend {

// /api/sip: a company's administrator (and the super administrator) manage the SIP accounts of the
// company's providers. The secret is write-only: taken by the create, update and secret routes,
// encrypted at once by the account service, and never answered; a response only tells whether one
// is stored. Nothing here touches a live registration.
Router create_sip_account_router(std::shared_ptr<application::SipAccountService> account_service,
                                 std::shared_ptr<application::SipProviderService> provider_service,
                                 CurrentAccountDependency require_company_management);

}  // namespace quorvel::backend
