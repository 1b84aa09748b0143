#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "domain/call/call_session.hpp"

namespace quorvel::backend {

// Hands each outbound call an even RTP port (its RTCP neighbour is the next odd one) from a range,
// at random, and never one that an unfinished call still holds or whose socket may still be bound: a
// port comes free when its call has completed or failed (or is gone) and the socket has been given
// back with release_socket.
class MediaPortAllocator {
public:
    // Bounds within 1 to 65535, lower not above upper (ValueErrors with the settings' messages); an
    // odd lower bound is raised to the next even port, and a range left without any even port is a
    // ValueError too.
    MediaPortAllocator(int media_port_min, int media_port_max);

    int media_port_min() const { return min_; }
    int media_port_max() const { return max_; }

    // A free port picked at random, held for the call until it ends and its socket is released.
    // CallOperationError when every port of the range is held.
    int allocate(const std::shared_ptr<domain::CallSession>& call);
    // The call's RTP socket on `port` is closed (or was never opened): once the call has ended too,
    // the port may go to another call. A dial still sending its INVITE holds its socket after the
    // operator has hung up, so the call's end alone does not free the port.
    void release_socket(int port);

private:
    bool is_busy_locked(int port) const;

    int min_;
    int max_;
    std::mutex mutex_;
    struct Holder {
        std::weak_ptr<domain::CallSession> call;
        bool socket_open = true;
    };
    std::map<int, Holder> holders_;
};

}  // namespace quorvel::backend
