#pragma once

// A task loop of its own for tests of the turn pipeline's parts: one thread runs the posted
// functions in order, and each piece of blocking work gets a thread of its own (joined at the end).
// `call` runs a function on the loop and hands back its result, so a test reads loop-owned state
// safely.

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "backend/http/task_loop.hpp"
#include "tests/support/call_through.hpp"

namespace quorvel::testing {

class TestTaskLoop final : public backend::TaskLoop {
public:
    TestTaskLoop() : thread_([this] { run(); }) {}
    ~TestTaskLoop() override { stop(); }
    TestTaskLoop(const TestTaskLoop&) = delete;
    TestTaskLoop& operator=(const TestTaskLoop&) = delete;

    void post(std::function<void()> fn) override {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        queue_.push_back(std::move(fn));
        ready_.notify_all();
    }

    void run_blocking(std::function<void()> work, std::function<void(std::exception_ptr)> done) override {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        workers_.emplace_back([this, work = std::move(work), done = std::move(done)]() mutable {
            std::exception_ptr error;
            try {
                work();
            } catch (...) {
                error = std::current_exception();
            }
            post([done = std::move(done), error] { done(error); });
        });
    }

    // Everything of a test loop runs on its one thread, so a loop beside it shares that thread (and
    // must not outlive it).
    std::shared_ptr<backend::TaskLoop> new_loop() override { return std::make_shared<Beside>(*this); }

    template <typename F>
    auto call(F f) -> decltype(f()) {
        return call_through([this](auto job) { post(std::move(job)); }, f);
    }

    // Joins the blocking threads (their results still land), then ends the loop.
    void stop() {
        for (;;) {
            std::vector<std::thread> joining;
            {
                std::lock_guard lock(mutex_);
                joining.swap(workers_);
            }
            if (joining.empty()) break;
            for (auto& t : joining) t.join();
        }
        {
            std::lock_guard lock(mutex_);
            if (stopped_) return;
            stopping_ = true;
            ready_.notify_all();
        }
        thread_.join();
        std::vector<std::thread> late;
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
            queue_.clear();
            late.swap(workers_);
        }
        // Work started by the last functions the loop ran: its results are dropped.
        for (auto& t : late) t.join();
    }

private:
    class Beside final : public backend::TaskLoop {
    public:
        explicit Beside(TestTaskLoop& owner) : owner_(owner) {}
        void post(std::function<void()> fn) override { owner_.post(std::move(fn)); }
        void run_blocking(std::function<void()> work, std::function<void(std::exception_ptr)> done) override {
            owner_.run_blocking(std::move(work), std::move(done));
        }
        std::shared_ptr<backend::TaskLoop> new_loop() override { return owner_.new_loop(); }

    private:
        TestTaskLoop& owner_;
    };

    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;
            auto fn = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            fn();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> workers_;
    bool stopping_ = false;
    bool stopped_ = false;
    std::thread thread_;
};

}  // namespace quorvel::testing
