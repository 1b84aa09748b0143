#pragma once

// A strand task loop on an event loop thread of its own with a small worker pool, for tests of
// pipeline components that run on their owner's loop: `call` runs a function there and hands back
// its result (or its exception).

#include <memory>

#include "backend/http/worker_pool.hpp"
#include "backend/realtime/strand_task_loop.hpp"
#include "tests/support/call_through.hpp"
#include "tests/support/event_loop_thread.hpp"

namespace quorvel::testing {

class StrandLoopThread {
public:
    explicit StrandLoopThread(std::size_t workers = 2)
        : workers_(std::make_shared<backend::WorkerPool>(workers, "test-worker")),
          loop_(backend::make_strand_task_loop(thread_.context(), workers_)) {}
    ~StrandLoopThread() {
        workers_->stop();
        // Results of blocking work posted back while stopping run before the event loop goes.
        call([] {});
    }
    StrandLoopThread(const StrandLoopThread&) = delete;
    StrandLoopThread& operator=(const StrandLoopThread&) = delete;

    const std::shared_ptr<backend::TaskLoop>& loop() const { return loop_; }

    template <typename F>
    auto call(F f) -> decltype(f()) {
        return call_through([this](auto job) { loop_->post(std::move(job)); }, f);
    }

private:
    EventLoopThread thread_;
    std::shared_ptr<backend::WorkerPool> workers_;
    std::shared_ptr<backend::TaskLoop> loop_;
};

}  // namespace quorvel::testing
