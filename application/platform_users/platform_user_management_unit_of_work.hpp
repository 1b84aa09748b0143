#pragma once

#include "common/errors.hpp"
#include "domain/auth/auth_account.hpp"
#include "domain/platform_users/platform_user.hpp"

namespace quorvel::application {

// The save was refused because an e-mail address is taken: by another employee, by another login
// account, or by a row the database's constraints protect. Callers tell it from the other refusals
// by its type, never by reading the message.
class PlatformUserManagementUnitOfWorkConflictError : public ValueError {
public:
    using ValueError::ValueError;
};

// The atomic save behind the employee management: an employee and its login account always change
// together.
class PlatformUserManagementUnitOfWork {
public:
    virtual ~PlatformUserManagementUnitOfWork() = default;

    // Stores the changed employee and the changed account in one database transaction; after any
    // error neither is changed. A refusal because an e-mail address is taken is a
    // PlatformUserManagementUnitOfWorkConflictError; other refusals are ValueErrors.
    virtual void save(const domain::PlatformUser& user, const domain::AuthAccount& account) = 0;
};

}  // namespace quorvel::application
