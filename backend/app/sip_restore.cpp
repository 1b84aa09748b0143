#include "backend/app/sip_restore.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/logger.hpp"
#include "common/thread_name.hpp"

namespace quorvel::backend {

namespace {

const Logger& logger() {
    static const Logger instance("[server]");
    return instance;
}

// The accounts with the companies taking turns (each company's accounts in their stored order), so
// that a company with many accounts does not go first with all of them.
std::deque<domain::SipAccount> companies_taking_turns(std::vector<domain::SipAccount> accounts) {
    std::vector<std::deque<domain::SipAccount>> by_company;
    std::unordered_map<Uuid, std::size_t> index;
    for (auto& account : accounts) {
        const auto [it, added] = index.try_emplace(account.company_id(), by_company.size());
        if (added) by_company.emplace_back();
        by_company[it->second].push_back(std::move(account));
    }
    std::deque<domain::SipAccount> order;
    for (bool any = true; any;) {
        any = false;
        for (auto& queue : by_company) {
            if (queue.empty()) continue;
            order.push_back(std::move(queue.front()));
            queue.pop_front();
            any = true;
        }
    }
    return order;
}

}  // namespace

// What the driving thread and the exchanges it handed out share; an exchange may end after the
// restore object has gone.
struct SipRestoreInBackground::Run {
    std::shared_ptr<application::SipRegistrationService> service;
    std::shared_ptr<SipExchangeLimits> exchanges;
    std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;
    std::size_t in_flight = 0;
    application::RestoredRegistrations counts;
    // Reports the counts when the drive has ended.
    std::function<void(application::RestoredRegistrations)> finished;
};

SipRestoreInBackground::~SipRestoreInBackground() { stop(); }

void SipRestoreInBackground::start(std::shared_ptr<application::SipRegistrationService> service,
                                   std::shared_ptr<SipExchangeLimits> exchanges) {
    stop();
    {
        std::lock_guard lock(mutex_);
        result_.reset();
    }
    auto run = std::make_shared<Run>();
    run->service = std::move(service);
    run->exchanges = std::move(exchanges);
    run->finished = [this](application::RestoredRegistrations counts) {
        logger().info("SIP registrations restored: " + std::to_string(counts.started) +
                      ", failed: " + std::to_string(counts.failed));
        std::lock_guard lock(mutex_);
        result_ = counts;
        done_.notify_all();
    };
    run_ = run;
    thread_ = std::thread([run] {
        set_current_thread_name("sip-restore");
        drive(run);
    });
}

void SipRestoreInBackground::drive(const std::shared_ptr<Run>& run) {
    std::deque<domain::SipAccount> pending;
    try {
        pending = companies_taking_turns(run->service->accounts_to_restore());
    } catch (const std::exception& error) {
        logger().error(std::string("SIP registrations cannot be restored: ") + error.what());
    }
    // All of the pool but one thread, so that a request never waits for the whole restore.
    const std::size_t threads = run->exchanges->settings().threads;
    const std::size_t max_in_flight = threads > 1 ? threads - 1 : 1;
    auto& pool = *run->exchanges->pool();

    std::unique_lock lock(run->mutex);
    while (!pending.empty() && !run->stopping) {
        // The first account, in turn order, whose company has a free place.
        std::optional<SipExchangeLimits::Slot> slot;
        auto next = pending.begin();
        if (run->in_flight < max_in_flight) {
            for (; next != pending.end(); ++next) {
                slot = run->exchanges->try_acquire(next->company_id());
                if (slot) break;
            }
        }
        if (!slot) {
            // Woken by an exchange that ends; a place that a request (not this restore) held comes
            // free without a word, so look again after a while.
            run->changed.wait_for(lock, std::chrono::milliseconds(200));
            continue;
        }
        domain::SipAccount account = std::move(*next);
        pending.erase(next);
        ++run->in_flight;
        auto shared_slot = std::make_shared<SipExchangeLimits::Slot>(std::move(*slot));
        const auto admission = pool.try_submit([run, account, shared_slot]() mutable {
            std::optional<std::string> failure;
            try {
                run->service->restore_registration(account);
            } catch (const std::exception& error) {
                failure = error.what();
            }
            if (failure) {
                logger().warning("SIP registration not restored account=" + account.account_id().to_string() + ": " +
                                 *failure);
            }
            shared_slot.reset();
            std::lock_guard task_lock(run->mutex);
            ++(failure ? run->counts.failed : run->counts.started);
            --run->in_flight;
            run->changed.notify_all();
        });
        if (admission == WorkerPool::Admission::accepted) continue;
        // Requests fill the pool's queue: this account waits for a later turn.
        --run->in_flight;
        shared_slot.reset();
        pending.push_front(std::move(account));
        if (admission == WorkerPool::Admission::stopping) break;
        run->changed.wait_for(lock, std::chrono::milliseconds(200));
    }
    run->changed.wait(lock, [&] { return run->in_flight == 0; });
    const auto counts = run->counts;
    lock.unlock();
    run->finished(counts);
}

void SipRestoreInBackground::stop() {
    if (run_) {
        std::lock_guard lock(run_->mutex);
        run_->stopping = true;
        run_->changed.notify_all();
    }
    if (!thread_.joinable()) return;
    // The restore never owns this object, so it is never the thread that ends it; were it ever so,
    // joining itself would abort the process, and letting it run out is all that is left.
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
    } else {
        thread_.join();
    }
}

application::RestoredRegistrations SipRestoreInBackground::wait() const {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return result_.has_value(); });
    return *result_;
}

std::optional<application::RestoredRegistrations> SipRestoreInBackground::result() const {
    std::lock_guard lock(mutex_);
    return result_;
}

}  // namespace quorvel::backend
