#pragma once

#include "common/errors.hpp"

namespace quorvel::application {

// Refusals of the SIP provider service; the family is never raised itself.
class SipProviderServiceError : public Error {
public:
    using Error::Error;
};

class SipProviderNotFoundError : public SipProviderServiceError {
public:
    using SipProviderServiceError::SipProviderServiceError;
};

// The company already has a provider of that name.
class SipProviderAlreadyExistsError : public SipProviderServiceError {
public:
    using SipProviderServiceError::SipProviderServiceError;
};

class SipProviderCompanyNotFoundError : public SipProviderServiceError {
public:
    using SipProviderServiceError::SipProviderServiceError;
};

// An archived or suspended company may not change its providers.
class SipProviderCompanyUnavailableError : public SipProviderServiceError {
public:
    using SipProviderServiceError::SipProviderServiceError;
};

}  // namespace quorvel::application
