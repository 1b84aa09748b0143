#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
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
    // What the threads share; each holds it, so a thread that ends up destroying its own pool (a task
    // dropped the last reference) finishes the queue and leaves without touching the pool object.
    struct State {
        std::string name;
        std::size_t max_queued;
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<std::function<void()>> tasks;
        bool stopping = false;
    };
    static void run(const std::shared_ptr<State>& state, std::size_t index);

    std::shared_ptr<State> state_;
    std::vector<std::thread> threads_;
};

}  // namespace quorvel::backend
