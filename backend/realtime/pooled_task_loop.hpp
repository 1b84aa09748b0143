#pragma once

#include <memory>

#include "backend/http/task_loop.hpp"

namespace quorvel::backend {

class WorkerPool;

// The same serial loop, with its blocking work on `workers` instead of the loop's own: the waits of
// spoken turns (file snapshots, transcription, translation and speech requests) stay off the
// server's shared workers, so requests keep their threads however many speakers are waiting. What is
// posted, and the done of each piece of work, still runs on `loop`, in order; loops made with
// new_loop keep the pool. When the pool's queue is full the work is not run and done gets that
// failure, so its owner can let go of what it holds.
std::shared_ptr<TaskLoop> make_pooled_task_loop(std::shared_ptr<TaskLoop> loop, std::shared_ptr<WorkerPool> workers);

}  // namespace quorvel::backend
