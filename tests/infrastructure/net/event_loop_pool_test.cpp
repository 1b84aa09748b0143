/*
 * Checks that a pool of Asio event loops hands its loops out in rotation, runs each on one named
 * thread in posting order, and survives a handler that throws. Handlers posted to a loop report
 * back through promises, on which the test thread waits.
 */
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "common/thread_name.hpp"
#include "infrastructure/net/event_loop_pool.hpp"

namespace quorvel::infrastructure {
namespace {

// Blocks until the loop has run the handler, which keeps the captured promise alive long enough.
// Calling it from that loop's own thread would wait forever.
std::thread::id thread_of(boost::asio::io_context& loop) {
    std::promise<std::thread::id> id;
    boost::asio::post(loop, [&id] { id.set_value(std::this_thread::get_id()); });
    return id.get_future().get();
}

TEST(EventLoopPool, HandsOutItsLoopsInTurnEachOnOneNamedThreadThatKeepsOrder) {
    EventLoopPool pool("test-loop", 3);
    ASSERT_EQ(pool.size(), 3u);
    EXPECT_FALSE(pool.runs_on_pool_thread());
    EXPECT_FALSE(EventLoopPool::runs_on_any_pool_thread());

    std::vector<boost::asio::io_context*> handed;
    for (int i = 0; i < 6; ++i) handed.push_back(&pool.next());
    // Six calls over three loops go round twice, so the first and fourth match and three distinct
    // loops remain.
    EXPECT_EQ(handed[0], handed[3]);
    EXPECT_EQ(std::set<boost::asio::io_context*>(handed.begin(), handed.end()).size(), 3u);

    // Everything posted to one loop runs on the same thread, in order: the loop serialises a call.
    auto& loop = pool.loop(1);
    // Needs no lock: one thread does the pushing, and the test reads only after done is set by the
    // handler posted last.
    std::vector<int> order;
    std::promise<void> done;
    for (int i = 0; i < 100; ++i) boost::asio::post(loop, [&order, i] { order.push_back(i); });
    std::promise<std::string> name;
    std::promise<bool> inside, inside_a_pool;
    boost::asio::post(loop, [&] {
        name.set_value(current_thread_name());
        inside.set_value(pool.runs_on_pool_thread());
        inside_a_pool.set_value(EventLoopPool::runs_on_any_pool_thread());
        // Set last, so the other three promises already hold their values.
        done.set_value();
    });
    done.get_future().get();
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
    EXPECT_EQ(name.get_future().get(), "test-loop-1");
    EXPECT_TRUE(inside.get_future().get());
    EXPECT_TRUE(inside_a_pool.get_future().get());
    EXPECT_EQ(thread_of(loop), thread_of(loop));
    EXPECT_NE(thread_of(pool.loop(0)), thread_of(pool.loop(1)));
}

TEST(EventLoopPool, AHandlerThatThrowsLeavesTheLoopRunningForTheOthers) {
    EventLoopPool pool("test-loop", 1);
    // Asio lets a handler's exception out of run(), so the pool has to catch it and run the loop
    // again; otherwise the second handler would never fulfil its promise.
    boost::asio::post(pool.loop(0), [] { throw std::runtime_error("one call's fault"); });
    std::promise<void> later;
    boost::asio::post(pool.loop(0), [&later] { later.set_value(); });
    later.get_future().get();
}

}  // namespace
}  // namespace quorvel::infrastructure
