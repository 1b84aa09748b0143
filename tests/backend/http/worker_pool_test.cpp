#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>

#include "backend/http/worker_pool.hpp"

namespace {

using quorvel::backend::WorkerPool;

// A task may hold the last reference to its own pool (a session that owns a pool, say). Dropping it
// there used to leave a joinable thread behind, which ends the process; now the thread finishes the
// queue on its own and leaves.
TEST(WorkerPool, ATaskMayDropTheLastReferenceToItsOwnPool) {
    auto pool = std::make_shared<WorkerPool>(2, "pool-test");
    std::promise<void> dropped;
    std::promise<void> release;
    auto released = release.get_future().share();
    // The first task waits until the second is queued behind it, then lets the pool go from inside.
    ASSERT_TRUE(pool->submit([owner = pool, released, &dropped]() mutable {
        released.wait();
        owner.reset();
        dropped.set_value();
    }));
    std::weak_ptr<WorkerPool> watch = pool;
    pool.reset();
    release.set_value();
    dropped.get_future().wait();
    EXPECT_TRUE(watch.expired());
}

TEST(WorkerPool, StopRunsWhatIsQueuedAndRefusesMore) {
    WorkerPool pool(1, "pool-test", 4);
    std::promise<void> release;
    auto released = release.get_future().share();
    std::promise<void> started;
    int ran = 0;
    ASSERT_TRUE(pool.submit([released, &started] {
        started.set_value();
        released.wait();
    }));
    started.get_future().wait();  // the one thread is busy: what follows waits in the queue
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool.submit([&ran] { ++ran; }));
    EXPECT_EQ(pool.try_submit([] {}), WorkerPool::Admission::full);
    release.set_value();
    pool.stop();
    EXPECT_EQ(ran, 4);
    EXPECT_EQ(pool.try_submit([] {}), WorkerPool::Admission::stopping);
}

}  // namespace
