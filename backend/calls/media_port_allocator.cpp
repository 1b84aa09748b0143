/*
 * Keeps the last holder of each port and works out the free even ports anew at each allocate,
 * instead of keeping a free list. The scan and the claim share one lock, so two threads cannot be
 * given the same port.
 */
#include "backend/calls/media_port_allocator.hpp"

#include <random>
#include <string>
#include <vector>

#include "backend/calls/call_errors.hpp"
#include "common/errors.hpp"

namespace quorvel::backend {

MediaPortAllocator::MediaPortAllocator(int media_port_min, int media_port_max) {
    if (media_port_min < 1 || media_port_min > 65535) throw ValueError("media_port_min must be between 1 and 65535.");
    if (media_port_max < 1 || media_port_max > 65535) throw ValueError("media_port_max must be between 1 and 65535.");
    if (media_port_min > media_port_max) throw ValueError("media_port_min cannot be greater than media_port_max.");
    // An odd minimum moves up by one: 10001..10005 offers 10002 and 10004, while 10001..10001
    // gives 10002, above the maximum, and is refused.
    const int first_even = media_port_min % 2 ? media_port_min + 1 : media_port_min;
    if (first_even > media_port_max) {
        throw ValueError("The media port range " + std::to_string(media_port_min) + ".." +
                         std::to_string(media_port_max) + " holds no even port.");
    }
    min_ = first_even;
    max_ = media_port_max;
}

bool MediaPortAllocator::is_busy_locked(int port) const {
    const auto it = holders_.find(port);
    if (it == holders_.end()) return false;
    if (it->second.socket_open) return true;
    const auto call = it->second.call.lock();
    return call && !call->is_finished();
}

int MediaPortAllocator::allocate(const std::shared_ptr<domain::CallSession>& call) {
    std::lock_guard lock(mutex_);
    // A port chosen at random among the free ones: a stranger who knows one call's port cannot
    // tell the next call's and spray it before the phone answers.
    std::vector<int> free_ports;
    for (int port = min_; port <= max_; port += 2) {
        if (!is_busy_locked(port)) free_ports.push_back(port);
    }
    if (free_ports.empty()) {
        throw CallOperationError("No free media port is left in the range " + std::to_string(min_) + ".." +
                                 std::to_string(max_) + ".");
    }
    std::random_device random;
    std::uniform_int_distribution<std::size_t> pick(0, free_ports.size() - 1);
    const int port = free_ports[pick(random)];
    // Replaces the entry of an earlier, ended holder. The socket counts as open from here, before
    // anything is bound, so a caller that never opens it must still call release_socket.
    holders_[port] = Holder{call, true};
    return port;
}

void MediaPortAllocator::release_socket(int port) {
    std::lock_guard lock(mutex_);
    // Only the flag is cleared; the entry stays, so an unfinished call keeps its port. A port
    // never handed out is ignored.
    if (const auto it = holders_.find(port); it != holders_.end()) it->second.socket_open = false;
}

}  // namespace quorvel::backend
