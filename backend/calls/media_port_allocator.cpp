#include "backend/calls/media_port_allocator.hpp"

#include <string>

#include "backend/calls/call_errors.hpp"
#include "common/errors.hpp"

namespace quorvel::backend {

MediaPortAllocator::MediaPortAllocator(int media_port_min, int media_port_max) {
    if (media_port_min < 1 || media_port_min > 65535) throw ValueError("media_port_min must be between 1 and 65535.");
    if (media_port_max < 1 || media_port_max > 65535) throw ValueError("media_port_max must be between 1 and 65535.");
    if (media_port_min > media_port_max) throw ValueError("media_port_min cannot be greater than media_port_max.");
    const int first_even = media_port_min % 2 ? media_port_min + 1 : media_port_min;
    if (first_even > media_port_max) {
        throw ValueError("The media port range " + std::to_string(media_port_min) + ".." +
                         std::to_string(media_port_max) + " holds no even port.");
    }
    min_ = first_even;
    max_ = media_port_max;
    next_ = min_;
}

bool MediaPortAllocator::is_busy_locked(int port) const {
    const auto it = holders_.find(port);
    if (it == holders_.end()) return false;
    const auto call = it->second.lock();
    return call && !call->is_finished();
}

int MediaPortAllocator::allocate(const std::shared_ptr<domain::CallSession>& call) {
    std::lock_guard lock(mutex_);
    const int count = (max_ - min_) / 2 + 1;
    for (int i = 0; i < count; ++i) {
        const int port = next_;
        next_ = port + 2 > max_ ? min_ : port + 2;
        if (is_busy_locked(port)) continue;
        holders_[port] = call;
        return port;
    }
    throw CallOperationError("No free media port is left in the range " + std::to_string(min_) + ".." +
                             std::to_string(max_) + ".");
}

}  // namespace quorvel::backend
