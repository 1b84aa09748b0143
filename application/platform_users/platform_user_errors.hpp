#pragma once

#include "common/errors.hpp"

namespace quorvel::application {

// The refusals of the employee service, one type each.

class PlatformUserNotFoundError : public Error {
public:
    using Error::Error;
};

class PlatformUserAlreadyExistsError : public Error {
public:
    using Error::Error;
};

class PlatformUserCompanyNotFoundError : public Error {
public:
    using Error::Error;
};

// The company is archived or suspended and receives no new or changed employees.
class PlatformUserCompanyUnavailableError : public Error {
public:
    using Error::Error;
};

}  // namespace quorvel::application
