#pragma once

#include <memory>

#include "backend/http/task_loop.hpp"

namespace boost::asio {
class io_context;
}

namespace quorvel::backend {

class WorkerPool;

// A task loop on a strand of `loop` (a multi-threaded event loop that outlives it), with blocking
// work on `workers`. Nothing but the event loop ends it: what is posted always runs, which suits work
// that outlives the connection that started it (a listener's speech session).
std::shared_ptr<TaskLoop> make_strand_task_loop(boost::asio::io_context& loop, std::shared_ptr<WorkerPool> workers);

}  // namespace quorvel::backend
