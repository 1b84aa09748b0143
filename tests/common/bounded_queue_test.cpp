/*
 * Checks a queue of fixed capacity, first from one thread and then across two: what a put does
 * when the queue is full, and what ends a timed get.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/bounded_queue.hpp"

using namespace quorvel;

TEST(BoundedQueue, FullQueueRefusesOrDropsTheOldest) {
    BoundedQueue<int> q(2);
    EXPECT_TRUE(q.try_put(1));
    EXPECT_TRUE(q.try_put(2));
    EXPECT_FALSE(q.try_put(3));
    // The queue holds 1 and 2 here, so making room for 4 discards 1, and the gets below see 2 and
    // then 4.
    EXPECT_TRUE(q.put_dropping_oldest(4));
    EXPECT_EQ(q.try_get(), 2);
    EXPECT_EQ(q.try_get(), 4);
    EXPECT_EQ(q.try_get(), std::nullopt);
    q.try_put(5);
    EXPECT_EQ(q.clear(), 1u);
    EXPECT_EQ(q.size(), 0u);
}

TEST(BoundedQueue, TimedGetWakesOnAPutOrAClose) {
    BoundedQueue<int> q(4);
    EXPECT_EQ(q.get_for(std::chrono::milliseconds(5)), std::nullopt);
    std::thread producer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        q.try_put(7);
    });
    EXPECT_EQ(q.get_for(std::chrono::seconds(10)), 7);
    producer.join();

    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        q.close();
    });
    // A get that missed the close would sit here for the whole hour.
    EXPECT_EQ(q.get_for(std::chrono::hours(1)), std::nullopt) << "close ends the wait";
    closer.join();
    EXPECT_FALSE(q.try_put(1));
}
