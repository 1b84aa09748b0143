#pragma once

#include <memory>

#include "application/sip/sip_account_service.hpp"
#include "application/sip/sip_registration_service.hpp"
#include "backend/api/access_guards.hpp"
#include "backend/http/router.hpp"

namespace quorvel::backend {

// /api/sip/accounts/{account_id}/registration: the live registration of one SIP account. Its
// supervisors read the state; its administrator (and the super administrator) probe the provider,
// register and unregister, each answered once the SIP exchange has ended. A register or unregister
// that ends "failed" is answered 409, while the account keeps the registration state it asked for.
Router create_sip_registration_router(std::shared_ptr<application::SipRegistrationService> registration_service,
                                      std::shared_ptr<application::SipAccountService> account_service,
                                      CurrentAccountDependency require_company_management,
                                      CurrentAccountDependency require_company_supervision);

}  // namespace quorvel::backend
