/*
 * Runs an app on an event loop served by several threads, and takes it down in a fixed order.
 * start() binds, runs the startup steps and then launches the threads; stop() drains the sessions,
 * ends the loop, joins the threads and runs the shutdown steps. The started and stopped flags,
 * guarded by one mutex, tie these calls together and release wait().
 */
#include "backend/http/http_server.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend/http/http_listener.hpp"
#include "backend/http/server_context.hpp"
#include "common/errors.hpp"
#include "common/thread_name.hpp"

namespace quorvel::backend {

namespace net = boost::asio;

class HttpServer::Impl {
public:
    // The options are moved into context_, which is initialised first, so the loop and the
    // listener read them from there.
    Impl(std::shared_ptr<HttpApp> app, HttpServerOptions options, std::shared_ptr<WorkerPool> workers)
        : context_(std::move(app), std::move(options), std::move(workers)),
          ioc_(static_cast<int>(std::max<std::size_t>(1, context_.options().io_threads))),
          listener_(ioc_, context_) {}

    ~Impl() { stop(); }

    void start();
    void stop();
    void wait() {
        std::unique_lock lock(state_mutex_);
        stopped_cv_.wait(lock, [this] { return stopped_; });
    }

    std::uint16_t port() const { return bound_port_; }
    WorkerPool& workers() { return context_.workers(); }

private:
    // Declared before the event loop, so that connections the loop still holds when it is destroyed
    // can reach it from their destructors.
    ServerContext context_;

    std::mutex state_mutex_;
    std::condition_variable stopped_cv_;
    bool started_ = false;
    bool stopped_ = false;
    // Held for the whole of stop(), so a second caller waits for the first to finish and then
    // finds stopped_ set.
    std::mutex stop_mutex_;

    net::io_context ioc_;
    // Keeps run() from returning while the loop has no pending work.
    std::optional<net::executor_work_guard<net::io_context::executor_type>> work_;
    HttpListener listener_;
    std::vector<std::thread> threads_;
    std::uint16_t bound_port_ = 0;
};

void HttpServer::Impl::start() {
    {
        std::lock_guard lock(state_mutex_);
        if (started_) throw StateError("The server was already started.");
        // Set before binding, so a second call throws even when the first one failed.
        started_ = true;
    }
    bound_port_ = listener_.listen();

    try {
        context_.app().run_startup();
    } catch (...) {
        listener_.close_now();
        // With stopped_ set here, a later stop() returns early instead of going through the
        // shutdown sequence, and threads in wait() are released.
        std::lock_guard lock(state_mutex_);
        stopped_ = true;
        stopped_cv_.notify_all();
        throw;
    }

    work_.emplace(ioc_.get_executor());
    listener_.start();
    const std::size_t n = std::max<std::size_t>(1, context_.options().io_threads);
    for (std::size_t i = 0; i < n; ++i) {
        threads_.emplace_back([this, i] {
            set_current_thread_name("http-io-" + std::to_string(i + 1));
            ioc_.run();
        });
    }
}

// Must not be called from an event loop thread, because it joins those threads.
void HttpServer::Impl::stop() {
    std::lock_guard stop_lock(stop_mutex_);
    {
        std::lock_guard lock(state_mutex_);
        if (!started_ || stopped_) {
            stopped_ = true;
            stopped_cv_.notify_all();
            return;
        }
    }
    context_.begin_stopping();
    listener_.stop();
    for (const auto& session : context_.live_sessions()) session->shut_down();
    // The io threads still run during both waits, so sessions can finish their writes. Those left
    // after the grace period are cut and get two more seconds to unwind.
    if (!context_.wait_for_sessions(std::chrono::steady_clock::now() + context_.options().shutdown_grace)) {
        for (const auto& session : context_.live_sessions()) session->cut();
        context_.wait_for_sessions(std::chrono::steady_clock::now() + std::chrono::seconds(2));
    }
    context_.finish_tasks();
    work_.reset();
    ioc_.stop();
    for (auto& t : threads_) {
        if (t.joinable()) t.join();
    }
    threads_.clear();
    // Connections still held by the loop are cut, and their last handlers run here, so that every
    // WebSocket handler hears its on_close before the loop goes away.
    ioc_.restart();
    for (const auto& session : context_.live_sessions()) session->cut();
    // poll() runs the handlers that are ready on this thread without waiting for more. Without the
    // restart above it would return at once, as the loop was stopped.
    ioc_.poll();
    context_.app().run_shutdown();
    {
        std::lock_guard lock(state_mutex_);
        // Set last, so wait() does not return before the shutdown steps have run.
        stopped_ = true;
    }
    stopped_cv_.notify_all();
}

HttpServer::HttpServer(std::shared_ptr<HttpApp> app, HttpServerOptions options, std::shared_ptr<WorkerPool> workers)
    : impl_(std::make_unique<Impl>(std::move(app), std::move(options), std::move(workers))) {}

HttpServer::~HttpServer() {
    stop();
}

void HttpServer::start() {
    impl_->start();
}
std::uint16_t HttpServer::port() const {
    return impl_->port();
}
void HttpServer::stop() {
    impl_->stop();
}
void HttpServer::wait() {
    impl_->wait();
}
WorkerPool& HttpServer::workers() {
    return impl_->workers();
}

}  // namespace quorvel::backend
