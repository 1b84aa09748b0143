/*
 * Runs callbacks one at a time on a Boost.Asio strand and sends blocking work to a worker pool.
 * The outcome of that work comes back through post, so its done callback is serialized with
 * everything else posted to the same loop. Loops made by new_loop share the event loop and the
 * pool but have their own strand, so callbacks of two loops may overlap.
 */
#include "backend/realtime/strand_task_loop.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <stdexcept>

#include "backend/http/worker_pool.hpp"

namespace quorvel::backend {

namespace net = boost::asio;

namespace {

class StrandTaskLoop final : public TaskLoop, public std::enable_shared_from_this<StrandTaskLoop> {
public:
    StrandTaskLoop(net::io_context& loop, std::shared_ptr<WorkerPool> workers)
        : loop_(loop), strand_(net::make_strand(loop)), workers_(std::move(workers)) {}

    void post(std::function<void()> fn) override { net::post(strand_, std::move(fn)); }

    void run_blocking(std::function<void()> work, std::function<void(std::exception_ptr)> done) override {
        auto self = shared_from_this();
        // Shared because both the worker's lambda and the refusal path below need done after it
        // has been moved from.
        auto shared_done = std::make_shared<std::function<void(std::exception_ptr)>>(std::move(done));
        const bool taken = workers_->submit([self, work = std::move(work), shared_done] {
            std::exception_ptr error;
            try {
                work();
            } catch (...) {
                error = std::current_exception();
            }
            self->post([shared_done, error] { (*shared_done)(error); });
        });
        // A refused submission still reports through done, posted rather than called here, so done
        // never runs inside run_blocking.
        if (!taken) {
            post([shared_done] { (*shared_done)(std::make_exception_ptr(std::runtime_error("Worker pool is stopping."))); });
        }
    }

    std::shared_ptr<TaskLoop> new_loop() override { return std::make_shared<StrandTaskLoop>(loop_, workers_); }

private:
    net::io_context& loop_;
    net::strand<net::io_context::executor_type> strand_;
    std::shared_ptr<WorkerPool> workers_;
};

}  // namespace

std::shared_ptr<TaskLoop> make_strand_task_loop(net::io_context& loop, std::shared_ptr<WorkerPool> workers) {
    return std::make_shared<StrandTaskLoop>(loop, std::move(workers));
}

}  // namespace quorvel::backend
