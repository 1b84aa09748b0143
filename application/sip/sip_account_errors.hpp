#pragma once

#include "common/errors.hpp"

namespace quorvel::application {

// Refusals of the SIP account service; the family is never raised itself.
class SipAccountServiceError : public Error {
public:
    using Error::Error;
};

class SipAccountNotFoundError : public SipAccountServiceError {
public:
    using SipAccountServiceError::SipAccountServiceError;
};

// Another account of the provider holds the name or the SIP user name.
class SipAccountAlreadyExistsError : public SipAccountServiceError {
public:
    using SipAccountServiceError::SipAccountServiceError;
};

class SipAccountCompanyNotFoundError : public SipAccountServiceError {
public:
    using SipAccountServiceError::SipAccountServiceError;
};

// Only an active company may create, change or activate accounts.
class SipAccountCompanyUnavailableError : public SipAccountServiceError {
public:
    using SipAccountServiceError::SipAccountServiceError;
};

class SipAccountProviderNotFoundError : public SipAccountServiceError {
public:
    using SipAccountServiceError::SipAccountServiceError;
};

// Only an active provider may have accounts created, changed or activated.
class SipAccountProviderUnavailableError : public SipAccountServiceError {
public:
    using SipAccountServiceError::SipAccountServiceError;
};

// The account or the provider belongs to a company other than the one the caller acts for.
class SipAccountCompanyAccessError : public SipAccountServiceError {
public:
    using SipAccountServiceError::SipAccountServiceError;
};

}  // namespace quorvel::application
