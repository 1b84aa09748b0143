/*
 * Keeps the counts that let a server limit its connections and stop in order. Connections register
 * with track() and leave with untrack(), while submit_to() counts each pool task from before it is
 * queued until it ends. Both changes signal one condition variable, on which wait_for_sessions()
 * and finish_tasks() wait.
 */
#include "backend/http/server_context.hpp"

#include <utility>

namespace quorvel::backend {

const Logger& server_logger() {
    static const Logger instance("[http]");
    return instance;
}

ServerContext::ServerContext(std::shared_ptr<HttpApp> app, HttpServerOptions options,
                             std::shared_ptr<WorkerPool> workers)
    : app_(std::move(app)),
      options_(std::move(options)),
      owns_workers_(workers == nullptr),
      workers_(workers ? std::move(workers)
                       : std::make_shared<WorkerPool>(options_.worker_threads, "http-worker",
                                                      options_.max_queued_requests)),
      password_workers_(options_.password_threads, "http-password", options_.max_queued_password_requests) {}

bool ServerContext::at_connection_limit() {
    std::lock_guard lock(sessions_mutex_);
    return sessions_.size() >= options_.max_connections;
}

void ServerContext::add_half_open(const std::string& address) {
    std::lock_guard lock(half_open_mutex_);
    ++half_open_[address];
}

void ServerContext::remove_half_open(const std::string& address) {
    std::lock_guard lock(half_open_mutex_);
    const auto it = half_open_.find(address);
    // Erasing at zero keeps the map from growing with addresses that have nothing pending.
    if (it != half_open_.end() && --it->second == 0) half_open_.erase(it);
}

bool ServerContext::half_open_limit_reached(const std::string& address) {
    std::lock_guard lock(half_open_mutex_);
    const auto it = half_open_.find(address);
    return it != half_open_.end() && it->second >= options_.max_half_open_per_address;
}

std::uint64_t ServerContext::track(std::weak_ptr<ServerSession> session) {
    std::lock_guard lock(sessions_mutex_);
    const auto id = ++last_session_id_;
    sessions_.emplace(id, std::move(session));
    return id;
}

void ServerContext::untrack(std::uint64_t id) {
    {
        std::lock_guard lock(sessions_mutex_);
        sessions_.erase(id);
    }
    sessions_cv_.notify_all();
}

// Returns owning pointers so the caller can act on sessions after the lock is released; untrack()
// takes the same non-recursive mutex.
std::vector<std::shared_ptr<ServerSession>> ServerContext::live_sessions() {
    std::vector<std::shared_ptr<ServerSession>> out;
    std::lock_guard lock(sessions_mutex_);
    for (const auto& [id, weak] : sessions_) {
        if (auto s = weak.lock()) out.push_back(std::move(s));
    }
    return out;
}

WorkerPool::Admission ServerContext::submit(std::function<void()> task, bool password_work) {
    return submit_to(password_work ? password_workers_ : *workers_, std::move(task));
}

WorkerPool::Admission ServerContext::submit_to(WorkerPool& pool, std::function<void()> task) {
    // Counted before queueing, since the task may finish on a pool thread before try_submit()
    // returns.
    in_flight_.fetch_add(1);
    const auto admission = pool.try_submit([this, task = std::move(task)] {
        try {
            task();
        } catch (...) {
            finish_task();
            throw;
        }
        finish_task();
    });
    // A refused task will not run its wrapper, so its count is given back here.
    if (admission != WorkerPool::Admission::accepted) finish_task();
    return admission;
}

void ServerContext::finish_task() {
    // fetch_sub returns the old value, so 1 means the last task ended. Taking the mutex keeps the
    // signal from falling between a waiter's check and its sleep.
    if (in_flight_.fetch_sub(1) == 1) {
        std::lock_guard lock(sessions_mutex_);
        sessions_cv_.notify_all();
    }
}

bool ServerContext::wait_for_sessions(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(sessions_mutex_);
    return sessions_cv_.wait_until(lock, deadline, [this] { return sessions_.empty() && in_flight_.load() == 0; });
}

// A shared pool is left running for its other users; only its tasks counted here are waited for,
// with no deadline.
void ServerContext::finish_tasks() {
    if (owns_workers_) workers_->stop();
    password_workers_.stop();
    // Whatever the pool still runs for a connection posts back into the loop; let it land.
    std::unique_lock lock(sessions_mutex_);
    sessions_cv_.wait(lock, [this] { return in_flight_.load() == 0; });
}

}  // namespace quorvel::backend
