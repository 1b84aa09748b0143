#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "backend/http/http_app.hpp"
#include "backend/http/http_server.hpp"
#include "backend/http/worker_pool.hpp"
#include "common/logger.hpp"

namespace quorvel::backend {

// The "[http]" log of the listener and the connections.
const Logger& server_logger();

// A connection the server keeps track of, so that stop() can wind it down.
class ServerSession {
public:
    virtual ~ServerSession() = default;
    // Ends the connection politely: after the answer in progress, or with a close frame.
    virtual void shut_down() = 0;
    // Ends it now.
    virtual void cut() = 0;
};

// What the listener and every connection of one server share: the application, the options, the
// worker pool, and the connections and pool tasks that stop() waits for. Thread-safe.
class ServerContext {
public:
    // workers: a pool shared with the composition, or null for one of the server's own.
    ServerContext(std::shared_ptr<HttpApp> app, HttpServerOptions options, std::shared_ptr<WorkerPool> workers);

    HttpApp& app() { return *app_; }
    const HttpServerOptions& options() const { return options_; }
    WorkerPool& workers() { return *workers_; }

    std::uint64_t track(std::weak_ptr<ServerSession> session);
    void untrack(std::uint64_t id);
    std::vector<std::shared_ptr<ServerSession>> live_sessions();

    // Work handed to the pool on behalf of a connection; stop() waits for all of it to come back
    // before the event loop goes away. False when the pool no longer takes work.
    // password_work: on the password pool instead of the shared workers.
    WorkerPool::Admission submit(std::function<void()> task, bool password_work = false);
    // The same on a pool of a route's own.
    WorkerPool::Admission submit_to(WorkerPool& pool, std::function<void()> task);

    // True while as many connections are open as the options allow.
    bool at_connection_limit();

    // Connections of a client address that are still waiting for their first complete request
    // after the grace the options give.
    void add_half_open(const std::string& address);
    void remove_half_open(const std::string& address);
    bool half_open_limit_reached(const std::string& address);

    bool stopping() const { return stopping_.load(); }
    void begin_stopping() { stopping_ = true; }

    // Until every connection is gone and no task is in flight, or the deadline; true when they are.
    bool wait_for_sessions(std::chrono::steady_clock::time_point deadline);
    // Stops the pool when it is the server's own, then waits until no task is in flight.
    void finish_tasks();

private:
    void finish_task();

    std::shared_ptr<HttpApp> app_;
    HttpServerOptions options_;
    bool owns_workers_;
    std::shared_ptr<WorkerPool> workers_;
    WorkerPool password_workers_;

    std::mutex sessions_mutex_;
    std::condition_variable sessions_cv_;
    std::unordered_map<std::uint64_t, std::weak_ptr<ServerSession>> sessions_;
    std::uint64_t last_session_id_ = 0;
    std::atomic<int> in_flight_{0};
    std::mutex half_open_mutex_;
    std::unordered_map<std::string, std::size_t> half_open_;
    std::atomic<bool> stopping_{false};
};

}  // namespace quorvel::backend
