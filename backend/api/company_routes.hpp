#pragma once

#include <memory>

#include "application/companies/company_service.hpp"
#include "application/company_registration/company_registration_service.hpp"
#include "backend/api/access_guards.hpp"
#include "backend/http/router.hpp"

namespace quorvel::backend {

// POST /api/company-registration: the public sign-up of a company with its first administrator,
// answered with the administrator's access token.
Router create_company_registration_router(std::shared_ptr<application::CompanyRegistrationService> registration_service);

// /api/companies: the super administrator creates, lists and archives companies; a company's staff
// read their own company and its administrator edits it (but neither its plan nor its status).
Router create_company_router(std::shared_ptr<application::CompanyService> company_service,
                             CurrentAccountDependency require_super_administrator,
                             CurrentAccountDependency require_company_management,
                             CurrentAccountDependency require_company_supervision);

}  // namespace quorvel::backend
