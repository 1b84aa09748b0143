#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "common/uuid.hpp"
#include "domain/call/call_session.hpp"

namespace quorvel::backend {

// How many places of one kind (live calls, media ports) each company may hold at once, so that one
// company cannot take what every other company shares. A place belongs to a call and comes free by
// itself when the call has completed or failed, or is gone.
class CompanyCallShare {
public:
    // At least one place per company (TypeError for 0: a share of nothing would refuse every call).
    explicit CompanyCallShare(std::size_t limit);

    std::size_t limit() const { return limit_; }

    // Gives the call one of the company's places, unless the company already holds all of them.
    bool try_take(const Uuid& company_id, const domain::CallSessionPtr& call);
    // The places the company's unfinished calls hold now.
    std::size_t held(const Uuid& company_id) const;

private:
    // Drops the places of finished or vanished calls; answers how many are left.
    static std::size_t prune(std::vector<std::weak_ptr<domain::CallSession>>& holders);

    const std::size_t limit_;
    mutable std::mutex mutex_;
    mutable std::map<Uuid, std::vector<std::weak_ptr<domain::CallSession>>> holders_;
};

}  // namespace quorvel::backend
