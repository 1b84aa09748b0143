/*
 * Runs queued callables on a fixed set of threads fed from one bounded deque. try_submit pushes
 * under the mutex and wakes one thread; run pops from the front and calls the task with the mutex
 * released. stop raises a flag under the same mutex and wakes every thread, and a thread returns
 * only once the flag is set and the deque is empty.
 */
#include "backend/http/worker_pool.hpp"

#include <algorithm>
#include <exception>

#include "common/logger.hpp"
#include "common/thread_name.hpp"

namespace quorvel::backend {

WorkerPool::WorkerPool(std::size_t threads, std::string name, std::size_t max_queued)
    : state_(std::make_shared<State>()) {
    state_->name = std::move(name);
    // Zero is raised to one, as for the thread count below: without a slot or a thread no task
    // could run.
    state_->max_queued = std::max<std::size_t>(1, max_queued);
    if (threads == 0) threads = 1;
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([state = state_, i] { run(state, i + 1); });
}

WorkerPool::~WorkerPool() { stop(); }

WorkerPool::Admission WorkerPool::try_submit(std::function<void()> task) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->stopping) return Admission::stopping;
        // Running tasks do not count: with 2 busy threads and a limit of 3, the sixth task is
        // refused.
        if (state_->tasks.size() >= state_->max_queued) return Admission::full;
        state_->tasks.push_back(std::move(task));
    }
    state_->ready.notify_one();
    return Admission::accepted;
}

void WorkerPool::stop() {
    {
        std::lock_guard lock(state_->mutex);
        // Set under the mutex, so a thread between testing its wait condition and falling asleep
        // cannot miss the wake-up.
        state_->stopping = true;
    }
    state_->ready.notify_all();
    for (auto& t : threads_) {
        // On a repeated call the threads are already joined or detached.
        if (!t.joinable()) continue;
        // A thread cannot join itself: it is let go and finishes on the shared state alone.
        if (t.get_id() == std::this_thread::get_id()) {
            t.detach();
        } else {
            t.join();
        }
    }
}

void WorkerPool::run(const std::shared_ptr<State>& state, std::size_t index) {
    set_current_thread_name(state->name + "-" + std::to_string(index));
    static const Logger logger("[http]");
    while (true) {
        std::function<void()> task;
        {
            std::unique_lock lock(state->mutex);
            state->ready.wait(lock, [&] { return state->stopping || !state->tasks.empty(); });
            if (state->tasks.empty()) return;
            task = std::move(state->tasks.front());
            state->tasks.pop_front();
        }
        try {
            // An exception escaping the thread function would terminate the process.
            task();
        } catch (const std::exception& e) {
            logger.error(std::string("worker task failed: ") + e.what());
        } catch (...) {
            logger.error("worker task failed with a non-standard exception");
        }
    }
}

}  // namespace quorvel::backend
