#include "backend/api/company_connection_share.hpp"

namespace quorvel::backend {

std::shared_ptr<const void> CompanyConnectionShare::try_take(const Uuid& company_id, std::size_t limit) {
    {
        std::lock_guard lock(state_->mutex);
        const auto it = state_->open.find(company_id);
        if (limit == 0 || (it != state_->open.end() && it->second >= limit)) return nullptr;
        ++state_->open[company_id];
    }
    // The place is given back when the connection lets go of it; a company without connections
    // leaves no entry, so the map stays as long as the companies connected now.
    return std::shared_ptr<const void>(state_.get(), [state = state_, company_id](const void*) {
        std::lock_guard lock(state->mutex);
        const auto it = state->open.find(company_id);
        if (it == state->open.end()) return;
        if (--it->second == 0) state->open.erase(it);
    });
}

std::size_t CompanyConnectionShare::held(const Uuid& company_id) const {
    std::lock_guard lock(state_->mutex);
    const auto it = state_->open.find(company_id);
    return it == state_->open.end() ? 0 : it->second;
}

}  // namespace quorvel::backend
