#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "domain/call/call_session.hpp"

namespace quorvel::backend {

// Hands each outbound call an even RTP port (its RTCP neighbour is the next odd one) from a range,
// round-robin, and never one that an unfinished call still holds: a port comes free when its call
// has completed or failed, or is gone.
class MediaPortAllocator {
public:
    // Bounds within 1 to 65535, lower not above upper (ValueErrors with the settings' messages); an
    // odd lower bound is raised to the next even port, and a range left without any even port is a
    // ValueError too.
    MediaPortAllocator(int media_port_min, int media_port_max);

    int media_port_min() const { return min_; }
    int media_port_max() const { return max_; }

    // The next free port, held for the call until it ends. CallOperationError when every port of the
    // range belongs to an unfinished call.
    int allocate(const std::shared_ptr<domain::CallSession>& call);

private:
    bool is_busy_locked(int port) const;

    int min_;
    int max_;
    std::mutex mutex_;
    int next_;
    std::map<int, std::weak_ptr<domain::CallSession>> holders_;
};

}  // namespace quorvel::backend
