#pragma once

#include "domain/auth/auth_account.hpp"
#include "domain/platform_users/platform_user.hpp"

namespace quorvel::application {

// The atomic save behind the employee management: an employee and its login account always change
// together.
class PlatformUserManagementUnitOfWork {
public:
    virtual ~PlatformUserManagementUnitOfWork() = default;

    // Stores the changed employee and the changed account in one database transaction; after any
    // error neither is changed. A refusal because an e-mail address is taken is a ValueError whose
    // message contains "email" and "exists" or "unique"; other refusals are ValueErrors with other
    // messages.
    virtual void save(const domain::PlatformUser& user, const domain::AuthAccount& account) = 0;
};

}  // namespace quorvel::application
