#pragma once

#include <memory>

#include "application/platform_users/platform_user_management_service.hpp"
#include "application/platform_users/platform_user_service.hpp"
#include "backend/api/access_guards.hpp"
#include "backend/http/router.hpp"

namespace quorvel::backend {

// /api/users: a company's staff list and read its employees; the company administrator (and the
// super administrator) change or archive them, always together with their login accounts. Nothing
// here creates an employee: that is the sign-up by invitation.
Router create_platform_user_router(std::shared_ptr<application::PlatformUserService> user_service,
                                   std::shared_ptr<application::PlatformUserManagementService> management_service,
                                   CurrentAccountDependency require_company_management,
                                   CurrentAccountDependency require_company_supervision);

}  // namespace quorvel::backend
