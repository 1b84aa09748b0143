#pragma once

#include <memory>

#include "application/invitations/invitation_registration_service.hpp"
#include "application/invitations/invitation_service.hpp"
#include "backend/api/access_guards.hpp"
#include "backend/http/router.hpp"

namespace quorvel::backend {

// /api/invitations: company administrators (and the super administrator) invite staff by e-mail,
// list and cancel invitations; the invited person looks the invitation up by its one-time token and
// signs up with it, both without logging in. The token is answered once, on creation, and never
// written to a log: the two token routes mark their paths secret.
Router create_invitation_router(std::shared_ptr<application::InvitationService> invitation_service,
                                std::shared_ptr<application::InvitationRegistrationService> registration_service,
                                CurrentAccountDependency get_current_account);

}  // namespace quorvel::backend
