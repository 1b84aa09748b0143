/*
 * Checks task loops that hand blocking work to a shared WorkerPool and report its end on the
 * connection's own loop. The tests wrap a TestTaskLoop in a shared_ptr with an empty deleter,
 * since the test keeps ownership, and join it with a pool through make_pooled_task_loop. Work runs
 * on a pool thread, its completion callback gets a null exception_ptr or the reason of the
 * failure, and promises or a Journal bring the result back to the test thread.
 */
#include "backend/realtime/pooled_task_loop.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backend/http/worker_pool.hpp"
#include "common/errors.hpp"
#include "common/thread_name.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/test_task_loop.hpp"

namespace quorvel::backend {
namespace {

// What one connection's loop saw, in its order.
struct Journal {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> entries;

    void add(std::string entry) {
        {
            std::lock_guard lock(mutex);
            entries.push_back(std::move(entry));
        }
        // The lock is released first, so a woken waiter does not run straight into a held mutex.
        changed.notify_all();
    }
    // The predicate looks at the size, so entries added before the wait began count too. False
    // means that the time ran out with fewer than n entries.
    bool wait_for(std::size_t n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, testing::EVENT_WAIT, [&] { return entries.size() >= n; });
    }
    std::vector<std::string> copy() {
        std::lock_guard lock(mutex);
        return entries;
    }
};

TEST(PooledTaskLoopTest, TheWorkOfManyTurnsQueuedBehindOneThreadCompletesWholeAndInOrderPerConnection) {
    constexpr std::size_t CONNECTIONS = 4;
    constexpr std::size_t TURNS = 25;
    auto pool = std::make_shared<WorkerPool>(1, "turn-test");
    std::vector<std::unique_ptr<testing::TestTaskLoop>> loops;
    std::vector<std::unique_ptr<Journal>> journals;
    for (std::size_t c = 0; c < CONNECTIONS; ++c) {
        loops.push_back(std::make_unique<testing::TestTaskLoop>());
        journals.push_back(std::make_unique<Journal>());
    }
    // Everything is queued before the pool's thread may start the first piece.
    std::promise<void> go;
    std::shared_future<void> started = go.get_future().share();
    pool->submit([started] { started.wait(); });
    for (std::size_t turn = 0; turn < TURNS; ++turn) {
        for (std::size_t c = 0; c < CONNECTIONS; ++c) {
            // Each turn makes a new pooled loop over the same inner loop, so the order has to hold
            // across these wrappers and not just within one.
            auto loop = make_pooled_task_loop(std::shared_ptr<TaskLoop>(loops[c].get(), [](TaskLoop*) {}), pool);
            Journal* journal = journals[c].get();
            const std::string n = std::to_string(turn);
            loop->run_blocking(
                [loop, journal, n] {
                    // What the work hands to the loop arrives before the work's own end.
                    loop->post([journal, n, thread = current_thread_name().substr(0, 10)] {
                        // `thread` was filled in on the pool's thread when the post was made. Its
                        // ten characters are exactly "turn-test-", so what follows the prefix does
                        // not matter.
                        journal->add("work " + n + " on " + thread);
                    });
                },
                [journal, n](std::exception_ptr error) { journal->add((error ? "failed " : "done ") + n); });
        }
    }
    go.set_value();
    for (std::size_t c = 0; c < CONNECTIONS; ++c) {
        ASSERT_TRUE(journals[c]->wait_for(2 * TURNS)) << "connection " << c;
        std::vector<std::string> expected;
        for (std::size_t turn = 0; turn < TURNS; ++turn) {
            const std::string n = std::to_string(turn);
            expected.push_back("work " + n + " on turn-test-");
            expected.push_back("done " + n);
        }
        EXPECT_EQ(journals[c]->copy(), expected) << "connection " << c;
    }
    pool->stop();
}

TEST(PooledTaskLoopTest, WorkThePoolCannotTakeEndsOnTheLoopWithTheReason) {
    struct Case {
        const char* what;
        bool stopped;  // else the queue is full
        const char* reason;
    };
    for (const Case c : {Case{"full queue", false, "The server is too busy to run the work."},
                         Case{"stopped pool", true, "Worker pool is stopping."}}) {
        SCOPED_TRACE(c.what);
        testing::TestTaskLoop inner;
        auto pool = std::make_shared<WorkerPool>(1, "turn-test", 1);
        auto loop = make_pooled_task_loop(std::shared_ptr<TaskLoop>(&inner, [](TaskLoop*) {}), pool);
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::promise<void> running;
        if (c.stopped) {
            pool->stop();
        } else {
            // One piece holds the only thread, one waits: the next is one too many.
            pool->submit([&running, released] {
                running.set_value();
                released.wait();
            });
            // The first piece must have left the queue before the second is submitted, or the
            // second could find the queue's one place still taken.
            running.get_future().wait();
            pool->submit([] {});
        }
        bool ran = false;
        std::promise<std::string> ended;
        loop->run_blocking([&ran] { ran = true; },
                           [&ended](std::exception_ptr error) { ended.set_value(exception_text(error, "no error")); });
        // The refusal arrives through the completion callback, not as an exception out of
        // run_blocking.
        EXPECT_EQ(ended.get_future().get(), c.reason);
        // With a full queue this frees the pool's thread before stop is called; with a stopped
        // pool nothing waits for it.
        release.set_value();
        pool->stop();
        EXPECT_FALSE(ran);
    }
}

TEST(PooledTaskLoopTest, ALoopMadeBesideItKeepsThePool) {
    testing::TestTaskLoop inner;
    auto pool = std::make_shared<WorkerPool>(2, "turn-test");
    auto loop = make_pooled_task_loop(std::shared_ptr<TaskLoop>(&inner, [](TaskLoop*) {}), pool);
    auto beside = loop->new_loop();
    std::promise<std::string> worked_on;
    std::promise<void> done;
    beside->run_blocking([&worked_on] { worked_on.set_value(current_thread_name()); },
                         [&done](std::exception_ptr) { done.set_value(); });
    // rfind from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(worked_on.get_future().get().rfind("turn-test-", 0), 0u);
    done.get_future().wait();
    pool->stop();
}

}  // namespace
}  // namespace quorvel::backend
