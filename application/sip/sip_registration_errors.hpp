#pragma once

#include "common/errors.hpp"

namespace quorvel::application {

// Refusals of the SIP registration service; the family is never raised itself.
class SipRegistrationServiceError : public Error {
public:
    using Error::Error;
};

// The account's provider does not exist, or the account or provider may not be registered.
class SipRegistrationUnavailableError : public SipRegistrationServiceError {
public:
    using SipRegistrationServiceError::SipRegistrationServiceError;
};

// The account's provider belongs to another company.
class SipRegistrationProviderMismatchError : public SipRegistrationServiceError {
public:
    using SipRegistrationServiceError::SipRegistrationServiceError;
};

// A REGISTER made to restore a registration at the start ended failed; the text is the record's.
class SipRegistrationRestoreError : public SipRegistrationServiceError {
public:
    using SipRegistrationServiceError::SipRegistrationServiceError;
};

}  // namespace quorvel::application
