#pragma once

#include "common/errors.hpp"

namespace quorvel::infrastructure {

// The SIP media session's own error: negotiation, start and device faults.
class SipMediaError : public StateError {
public:
    using StateError::StateError;
};

}  // namespace quorvel::infrastructure
