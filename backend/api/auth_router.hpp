#pragma once

#include <memory>

#include "application/auth/authentication_service.hpp"
#include "backend/api/access_guards.hpp"
#include "backend/http/router.hpp"
#include "domain/auth/auth_account_repository.hpp"

namespace quorvel::backend {

// /api/auth: the public login (POST /login) and the current account (GET /me).
Router create_auth_router(std::shared_ptr<application::AuthenticationService> authentication_service,
                          std::shared_ptr<domain::AuthAccountRepository> account_repository,
                          CurrentAccountDependency get_current_account);

}  // namespace quorvel::backend
