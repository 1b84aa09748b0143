#pragma once

#include "common/errors.hpp"

namespace quorvel::infrastructure {

// Base error of the RTP transport. An operating-system failure behind it is attached as a nested
// exception (std::rethrow_if_nested reaches it).
class RtpTransportError : public StateError {
public:
    using StateError::StateError;
};

// No free RTP/RTCP port pair in the configured range.
class RtpPortAllocationError : public RtpTransportError {
public:
    using RtpTransportError::RtpTransportError;
};

// A host name that the resolver could not turn into an address; carries the resolver's own text.
class HostResolutionError : public Error {
public:
    HostResolutionError(const std::string& message, int code) : Error(message), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

}  // namespace quorvel::infrastructure
