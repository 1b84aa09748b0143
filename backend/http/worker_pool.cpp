#include "backend/http/worker_pool.hpp"

#include <algorithm>
#include <exception>

#include "common/logger.hpp"
#include "common/thread_name.hpp"

namespace quorvel::backend {

WorkerPool::WorkerPool(std::size_t threads, std::string name, std::size_t max_queued)
    : name_(std::move(name)), max_queued_(std::max<std::size_t>(1, max_queued)) {
    if (threads == 0) threads = 1;
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this, i] { run(i + 1); });
}

WorkerPool::~WorkerPool() { stop(); }

WorkerPool::Admission WorkerPool::try_submit(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return Admission::stopping;
        if (tasks_.size() >= max_queued_) return Admission::full;
        tasks_.push_back(std::move(task));
    }
    ready_.notify_one();
    return Admission::accepted;
}

void WorkerPool::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    ready_.notify_all();
    for (auto& t : threads_) {
        if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    }
}

void WorkerPool::run(std::size_t index) {
    set_current_thread_name(name_ + "-" + std::to_string(index));
    static const Logger logger("[http]");
    while (true) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
            if (tasks_.empty()) return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        try {
            task();
        } catch (const std::exception& e) {
            logger.error(std::string("worker task failed: ") + e.what());
        } catch (...) {
            logger.error("worker task failed with a non-standard exception");
        }
    }
}

}  // namespace quorvel::backend
