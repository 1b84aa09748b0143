#pragma once

#include <memory>

#include "application/sip/sip_account_service.hpp"
#include "application/sip/sip_registration_service.hpp"
#include "backend/api/access_guards.hpp"
#include "backend/api/sip_exchange_limits.hpp"
#include "backend/http/router.hpp"

namespace quorvel::backend {

// /api/sip/accounts/{account_id}/registration: the live registration of one SIP account. Its
// supervisors read the state; its administrator (and the super administrator) probe the provider,
// register and unregister, each answered once the SIP exchange has ended. A register or unregister
// that ends "failed" is answered 409, while the account keeps the registration state it asked for.
// The routes that talk to the provider run on the exchange pool of `exchanges` (one of their own
// when null); a company that already has as many exchanges running as it may is answered 429.
Router create_sip_registration_router(std::shared_ptr<application::SipRegistrationService> registration_service,
                                      std::shared_ptr<application::SipAccountService> account_service,
                                      CurrentAccountDependency require_company_management,
                                      CurrentAccountDependency require_company_supervision,
                                      std::shared_ptr<SipExchangeLimits> exchanges = nullptr);

}  // namespace quorvel::backend
