#pragma once

#include "common/errors.hpp"

namespace quorvel::application {

// The family of the employee management. The base itself is raised when the unit of work refuses a
// save for a reason other than a taken address; the routes answer every member they do not know by
// its base.
class PlatformUserManagementError : public Error {
public:
    using Error::Error;
};

class ManagedPlatformUserNotFoundError : public PlatformUserManagementError {
public:
    using PlatformUserManagementError::PlatformUserManagementError;
};

// The employee has no login account, or is linked to the super administrator's.
class ManagedAuthAccountNotFoundError : public PlatformUserManagementError {
public:
    using PlatformUserManagementError::PlatformUserManagementError;
};

// A company administrator acted on their own employee record.
class PlatformUserSelfManagementError : public PlatformUserManagementError {
public:
    using PlatformUserManagementError::PlatformUserManagementError;
};

// The actor may not manage this employee at all.
class PlatformUserCompanyAccessError : public PlatformUserManagementError {
public:
    using PlatformUserManagementError::PlatformUserManagementError;
};

class PlatformUserCompanyChangeForbiddenError : public PlatformUserManagementError {
public:
    using PlatformUserManagementError::PlatformUserManagementError;
};

class PlatformUserRoleAssignmentForbiddenError : public PlatformUserManagementError {
public:
    using PlatformUserManagementError::PlatformUserManagementError;
};

class ManagedPlatformUserCompanyNotFoundError : public PlatformUserManagementError {
public:
    using PlatformUserManagementError::PlatformUserManagementError;
};

class ManagedPlatformUserCompanyUnavailableError : public PlatformUserManagementError {
public:
    using PlatformUserManagementError::PlatformUserManagementError;
};

// The unit of work refused the save because an address is taken; carries its message unchanged.
class ManagedPlatformUserAlreadyExistsError : public PlatformUserManagementError {
public:
    using PlatformUserManagementError::PlatformUserManagementError;
};

}  // namespace quorvel::application
