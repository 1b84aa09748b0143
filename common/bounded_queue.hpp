#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace quorvel {

// A thread-safe FIFO of fixed capacity whose puts never wait: audio producers run on real-time
// threads and must not block on a slow consumer.
template <typename T>
class BoundedQueue {
public:
    explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}

    // False (and the item is dropped) when the queue is full or closed.
    bool try_put(T item) {
        {
            std::lock_guard lock(mutex_);
            if (closed_ || items_.size() >= capacity_) return false;
            items_.push_back(std::move(item));
        }
        ready_.notify_one();
        return true;
    }

    // Makes room by dropping the oldest item when full; true when an item was dropped (a closed
    // queue drops the new one).
    bool put_dropping_oldest(T item) {
        bool dropped = false;
        {
            std::lock_guard lock(mutex_);
            if (closed_ || capacity_ == 0) return true;
            if (items_.size() >= capacity_) {
                items_.pop_front();
                dropped = true;
            }
            items_.push_back(std::move(item));
        }
        ready_.notify_one();
        return dropped;
    }

    std::optional<T> try_get() {
        std::lock_guard lock(mutex_);
        return pop_locked();
    }

    // Waits at most `timeout` for an item; returns at once, empty, once the queue is closed.
    template <typename Rep, typename Period>
    std::optional<T> get_for(std::chrono::duration<Rep, Period> timeout) {
        std::unique_lock lock(mutex_);
        ready_.wait_for(lock, timeout, [&] { return closed_ || !items_.empty(); });
        if (closed_) return std::nullopt;
        return pop_locked();
    }

    // Ends every wait and refuses later puts; what is queued stays until cleared.
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        ready_.notify_all();
    }

    // Drops every item; returns how many there were.
    std::size_t clear() {
        std::lock_guard lock(mutex_);
        const std::size_t n = items_.size();
        items_.clear();
        return n;
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

    std::size_t capacity() const { return capacity_; }

private:
    std::optional<T> pop_locked() {
        if (items_.empty()) return std::nullopt;
        std::optional<T> item(std::move(items_.front()));
        items_.pop_front();
        return item;
    }

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<T> items_;
    bool closed_ = false;
};

}  // namespace quorvel
