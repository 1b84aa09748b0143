#pragma once

#include "common/errors.hpp"

namespace quorvel::infrastructure {

// The network-level failure of a reachability test or of a REGISTER (resolution, connection,
// time-out, TLS, an empty or non-SIP reply).
class SipConnectivityError : public StateError {
public:
    using StateError::StateError;
};

// A SIP-level failure of a REGISTER or de-registration (rejection, failed authentication, a missing
// challenge, too many provisional responses, an unsupported transport).
class SipRegistrationProtocolError : public StateError {
public:
    using StateError::StateError;
};

}  // namespace quorvel::infrastructure
