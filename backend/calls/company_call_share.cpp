/*
 * Tracks places as weak references to calls, so nothing has to hand one back: both try_take and
 * held drop finished or vanished calls under the same mutex before they count.
 */
#include "backend/calls/company_call_share.hpp"

#include <algorithm>

#include "common/errors.hpp"

namespace quorvel::backend {

CompanyCallShare::CompanyCallShare(std::size_t limit) : limit_(limit) {
    if (limit_ == 0) throw ValueError("A company's share must hold at least one place.");
}

std::size_t CompanyCallShare::prune(std::vector<std::weak_ptr<domain::CallSession>>& holders) {
    std::erase_if(holders, [](const std::weak_ptr<domain::CallSession>& holder) {
        const auto call = holder.lock();
        return !call || call->is_finished();
    });
    return holders.size();
}

bool CompanyCallShare::try_take(const Uuid& company_id, const domain::CallSessionPtr& call) {
    std::lock_guard lock(mutex_);
    auto& holders = holders_[company_id];
    // Pruning, counting and adding share one lock, so two threads cannot both take the last place.
    // With a limit of 2 and two holders, one finished, prune leaves 1 and the call gets in.
    if (prune(holders) >= limit_) return false;
    holders.push_back(call);
    return true;
}

std::size_t CompanyCallShare::held(const Uuid& company_id) const {
    std::lock_guard lock(mutex_);
    const auto it = holders_.find(company_id);
    if (it == holders_.end()) return 0;
    const std::size_t count = prune(it->second);
    // A company without calls leaves no entry behind, so the map stays as long as the live companies.
    if (count == 0) holders_.erase(it);
    return count;
}

}  // namespace quorvel::backend
