/*
 * Caps simultaneous password computations by having hash_password and verify_and_update hold a
 * Slot around their call to the inner service. Callers over the limit block in the Slot
 * constructor until a destructor frees a place, which also happens when the computation throws.
 * The running count and the peak change under one mutex, which is not held during the computation
 * itself.
 */
#include "backend/security/bounded_password_service.hpp"

#include <algorithm>
#include <thread>

#include "common/cpu_cores.hpp"
#include "common/errors.hpp"

namespace quorvel::backend {

// Holds one of the service's slots for the length of one computation.
class BoundedPasswordService::Slot {
public:
    explicit Slot(const BoundedPasswordService& owner) : owner_(owner) {
        std::unique_lock lock(owner_.mutex_);
        // The condition is rechecked under the lock, so a spurious wake-up, or a newcomer that
        // took the place first, sends the thread back to waiting.
        owner_.freed_.wait(lock, [this] { return owner_.running_ < owner_.max_concurrent_; });
        ++owner_.running_;
        owner_.peak_ = std::max(owner_.peak_, owner_.running_);
    }
    ~Slot() {
        {
            std::lock_guard lock(owner_.mutex_);
            --owner_.running_;
        }
        // One place was freed, so one waiter is enough; notifying after the unlock lets it take
        // the mutex without blocking on this thread.
        owner_.freed_.notify_one();
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

private:
    const BoundedPasswordService& owner_;
};

BoundedPasswordService::BoundedPasswordService(std::shared_ptr<const application::PasswordServicePort> inner,
                                               std::size_t max_concurrent)
    : inner_(std::move(inner)), max_concurrent_(max_concurrent) {
    if (!inner_) throw ValueError("A password service is required.");
    if (max_concurrent_ == 0) throw ValueError("At least one password computation must be allowed at a time.");
}

void BoundedPasswordService::validate_password(const std::string& password) const { inner_->validate_password(password); }

std::string BoundedPasswordService::hash_password(const std::string& password) const {
    // The policy first, outside the queue: a refused password never waits for a slot.
    inner_->validate_password(password);
    Slot slot(*this);
    return inner_->hash_password(password);
}

std::pair<bool, std::optional<std::string>> BoundedPasswordService::verify_and_update(
    const std::string& password, const std::string& password_hash) const {
    Slot slot(*this);
    return inner_->verify_and_update(password, password_hash);
}

std::size_t BoundedPasswordService::peak_concurrent() const {
    std::lock_guard lock(mutex_);
    return peak_;
}

std::size_t BoundedPasswordService::default_limit() {
    const std::size_t cores = usable_cpu_cores();
    // One core gives 0, raised to 1 because the constructor refuses 0; 6 cores give 3, and 16 give
    // 8, lowered to 4.
    return std::clamp<std::size_t>(cores / 2, 1, 4);
}

}  // namespace quorvel::backend
