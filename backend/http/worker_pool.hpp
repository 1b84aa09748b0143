#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::backend {

// Threads for blocking work (the database, password hashing, files, remote APIs), so that the event
// loop threads never wait on it. Tasks run in submission order as threads come free. A task that
// throws is logged and the thread goes on.
class WorkerPool {
public:
    enum class Admission { accepted, full, stopping };

    // Threads are named name-1, name-2, ... At most max_queued tasks wait for a thread; more are
    // refused, so that a flood is answered at once instead of piling up.
    explicit WorkerPool(std::size_t threads, std::string name = "http-worker", std::size_t max_queued = 1024);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // False (and the task is dropped) once stop() has begun or while the queue is full.
    bool submit(std::function<void()> task) { return try_submit(std::move(task)) == Admission::accepted; }
    // The same, saying why a task was refused.
    Admission try_submit(std::function<void()> task);

    // Refuses new tasks, runs those already queued, joins the threads. Idempotent.
    void stop();

    std::size_t size() const { return threads_.size(); }

private:
    void run(std::size_t index);

    std::string name_;
    std::size_t max_queued_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace quorvel::backend
