#pragma once

#include "common/errors.hpp"
#include "domain/auth/auth_account.hpp"
#include "domain/companies/company.hpp"
#include "domain/platform_users/platform_user.hpp"

namespace quorvel::application {

// Stored data clashes with a sign-up; the message says what clashed.
class CompanyRegistrationConflictError : public Error {
public:
    using Error::Error;
};

// The atomic save of a sign-up failed for a reason other than a clash.
class CompanyRegistrationPersistenceError : public Error {
public:
    using Error::Error;
};

// Stores a new company, its first administrator and that administrator's login account: all three
// or none of them.
class CompanyRegistrationUnitOfWork {
public:
    virtual ~CompanyRegistrationUnitOfWork() = default;

    // Raises CompanyRegistrationConflictError when the company's e-mail, the administrator's e-mail
    // as an employee or as a login account, or an existing employee or account clashes, and
    // CompanyRegistrationPersistenceError when the save fails for another reason.
    virtual void register_company(const domain::Company& company, const domain::PlatformUser& administrator,
                                  const domain::AuthAccount& account) = 0;
};

}  // namespace quorvel::application
