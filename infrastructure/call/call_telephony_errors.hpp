#pragma once

#include "common/errors.hpp"

namespace quorvel::infrastructure {

// A dial or hang-up that failed; the message becomes the call's failure reason, so it is never empty
// and never carries the account's secret.
class CallTelephonyError : public StateError {
public:
    using StateError::StateError;
};

// The provider or the far end could not be reached: resolution, sockets, silence, or a far end that
// says it cannot be reached right now (408, 480, 503, 504).
class CallTelephonyConnectivityError : public CallTelephonyError {
public:
    using CallTelephonyError::CallTelephonyError;
};

// The signalling exchange failed: a refusal, failed authentication, an answer that cannot be used.
class CallTelephonyProtocolError : public CallTelephonyError {
public:
    using CallTelephonyError::CallTelephonyError;
};

}  // namespace quorvel::infrastructure
