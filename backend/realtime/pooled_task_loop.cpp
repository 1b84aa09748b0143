/*
 * Splits a task loop in two: blocking work goes to a worker pool, while posted functions and
 * completions go to the wrapped loop. The outcome of a job travels back as an exception_ptr, null
 * on success, so a caller learns of a failure in the work and of a refusal by the pool through the
 * same callback.
 */
#include "backend/realtime/pooled_task_loop.hpp"

#include <stdexcept>
#include <utility>

#include "backend/http/worker_pool.hpp"
#include "common/errors.hpp"

namespace quorvel::backend {

namespace {

class PooledTaskLoop final : public TaskLoop {
public:
    PooledTaskLoop(std::shared_ptr<TaskLoop> loop, std::shared_ptr<WorkerPool> workers)
        : loop_(std::move(loop)), workers_(std::move(workers)) {}

    void post(std::function<void()> fn) override { loop_->post(std::move(fn)); }

    void run_blocking(std::function<void()> work, std::function<void(std::exception_ptr)> done) override {
        // Both the job and the refusal path below need done. Moving it into the job alone would
        // leave nothing to call when the pool refuses.
        auto shared_done = std::make_shared<std::function<void(std::exception_ptr)>>(std::move(done));
        // Posted from the worker after whatever the work posted itself, so done comes last.
        const auto admission = workers_->try_submit([loop = loop_, work = std::move(work), shared_done] {
            std::exception_ptr error;
            try {
                // Whatever the work throws is kept for done instead of escaping into the pool's
                // thread.
                work();
            } catch (...) {
                error = std::current_exception();
            }
            loop->post([shared_done, error] { (*shared_done)(error); });
        });
        if (admission == WorkerPool::Admission::accepted) return;
        const char* why = admission == WorkerPool::Admission::full ? "The server is too busy to run the work."
                                                                   : "Worker pool is stopping.";
        loop_->post([shared_done, error = std::make_exception_ptr(std::runtime_error(why))] { (*shared_done)(error); });
    }

    std::shared_ptr<TaskLoop> new_loop() override {
        // The new loop is wrapped too, around the same pool, so its blocking work shares that
        // pool's capacity.
        return std::make_shared<PooledTaskLoop>(loop_->new_loop(), workers_);
    }

private:
    std::shared_ptr<TaskLoop> loop_;
    std::shared_ptr<WorkerPool> workers_;
};

}  // namespace

std::shared_ptr<TaskLoop> make_pooled_task_loop(std::shared_ptr<TaskLoop> loop, std::shared_ptr<WorkerPool> workers) {
    if (!loop) throw TypeError("loop must be an instance of TaskLoop.");
    if (!workers) throw TypeError("workers must be an instance of WorkerPool.");
    return std::make_shared<PooledTaskLoop>(std::move(loop), std::move(workers));
}

}  // namespace quorvel::backend
