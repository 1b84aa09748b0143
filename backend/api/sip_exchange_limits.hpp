#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "backend/http/worker_pool.hpp"
#include "common/uuid.hpp"

namespace quorvel::backend {

// Where the SIP exchanges that requests and the start-up restore begin run: a few threads of their
// own, so that a registrar that never answers holds none of the workers every route shares, and at
// most a few exchanges of one company at once, so that one company's dead registrar cannot take
// every one of those threads from the others. Thread-safe.
class SipExchangeLimits {
public:
    struct Settings {
        std::size_t threads = 6;
        // Requests that may wait for a thread; past this they are answered 503 at once.
        std::size_t max_queued = 32;
        std::size_t per_company = 2;
    };

    // Holds one of a company's places until destroyed.
    class Slot {
    public:
        Slot(Slot&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), company_(other.company_) {}
        Slot& operator=(Slot&& other) noexcept;
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        ~Slot();

    private:
        friend class SipExchangeLimits;
        Slot(SipExchangeLimits* owner, const Uuid& company) : owner_(owner), company_(company) {}
        SipExchangeLimits* owner_;
        Uuid company_;
    };

    SipExchangeLimits() : SipExchangeLimits(Settings{}) {}
    explicit SipExchangeLimits(Settings settings);

    const Settings& settings() const { return settings_; }
    const std::shared_ptr<WorkerPool>& pool() const { return pool_; }

    // A place for one exchange of the company, or nothing while it has as many as it may. The slot
    // must not outlive this object.
    std::optional<Slot> try_acquire(const Uuid& company_id);

private:
    void release(const Uuid& company_id);

    Settings settings_;
    std::shared_ptr<WorkerPool> pool_;
    std::mutex mutex_;
    std::unordered_map<Uuid, std::size_t> in_use_;
};

}  // namespace quorvel::backend
