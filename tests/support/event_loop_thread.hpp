#pragma once

// An Asio event loop on a thread of its own, for tests of components that run on their owner's loop:
// `call` runs a function on the loop's thread and hands back its result (or its exception).

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <optional>
#include <thread>

#include "tests/support/call_through.hpp"

namespace quorvel::testing {

class EventLoopThread {
public:
    EventLoopThread() : guard_(boost::asio::make_work_guard(ioc_)), thread_([this] { ioc_.run(); }) {}
    ~EventLoopThread() {
        guard_.reset();
        ioc_.stop();
        thread_.join();
    }
    EventLoopThread(const EventLoopThread&) = delete;
    EventLoopThread& operator=(const EventLoopThread&) = delete;

    boost::asio::io_context& context() { return ioc_; }

    template <typename F>
    auto call(F f) -> decltype(f()) {
        return call_through([this](auto job) { boost::asio::post(ioc_, std::move(job)); }, f);
    }

private:
    boost::asio::io_context ioc_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::thread thread_;
};

}  // namespace quorvel::testing
