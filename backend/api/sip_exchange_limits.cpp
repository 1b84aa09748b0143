/*
 * Counts the SIP exchanges each company has running, in one map under one mutex, and builds the
 * worker pool they run on. try_acquire raises a company's count and hands out a Slot; destroying
 * or overwriting that Slot lowers it through release. A moved-from Slot has no owner and gives
 * nothing back.
 */
#include "backend/api/sip_exchange_limits.hpp"

#include <algorithm>

namespace quorvel::backend {

SipExchangeLimits::Slot::~Slot() {
    if (owner_) owner_->release(company_);
}

SipExchangeLimits::Slot& SipExchangeLimits::Slot::operator=(Slot&& other) noexcept {
    if (this != &other) {
        if (owner_) owner_->release(company_);
        owner_ = std::exchange(other.owner_, nullptr);
        company_ = other.company_;
    }
    return *this;
}

SipExchangeLimits::SipExchangeLimits(Settings settings)
    : settings_(settings),
      pool_(std::make_shared<WorkerPool>(std::max<std::size_t>(1, settings.threads), "sip-exchange",
                                         settings.max_queued)) {
    // A limit of zero would refuse every exchange, so one is the least.
    settings_.per_company = std::max<std::size_t>(1, settings_.per_company);
}

std::optional<SipExchangeLimits::Slot> SipExchangeLimits::try_acquire(const Uuid& company_id) {
    std::lock_guard lock(mutex_);
    std::size_t& used = in_use_[company_id];
    // With a limit of 2, the first two calls find 0 and 1 and pass; the third finds 2.
    if (used >= settings_.per_company) return std::nullopt;
    ++used;
    return Slot(this, company_id);
}

void SipExchangeLimits::release(const Uuid& company_id) {
    std::lock_guard lock(mutex_);
    const auto it = in_use_.find(company_id);
    if (it == in_use_.end()) return;
    if (--it->second == 0) in_use_.erase(it);
}

}  // namespace quorvel::backend
