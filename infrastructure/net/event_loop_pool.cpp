/*
 * Runs a fixed set of Asio event loops, one named thread per loop, and hands them out in turn or
 * by index. Three process-wide pools keep RTP, bridge and signalling work on separate threads;
 * each is created on first use, which is also when its environment variable is read. Work posted
 * to one loop runs on a single thread, so a blocking handler holds up everything else on that
 * loop.
 */
#include "infrastructure/net/event_loop_pool.hpp"

#include <algorithm>
#include <exception>

#include "common/cpu_cores.hpp"
#include "common/env.hpp"
#include "common/logger.hpp"
#include "common/thread_name.hpp"

namespace quorvel::infrastructure {

namespace {

const Logger& logger() {
    static const Logger instance("event-loops");
    return instance;
}

std::size_t loops_from_environment(const char* variable, std::size_t fallback) {
    const auto text = setting_text(variable, {.blank_is_unset = true});
    if (!text) return fallback;
    // Text that is not an integer and values such as 0 or 65 both fall through to the warning and
    // the fallback.
    if (const auto value = parse_integer(*text); value && *value >= 1 && *value <= 64) {
        return static_cast<std::size_t>(*value);
    }
    logger().warning(std::string(variable) + " must be a whole number from 1 to 64; using " +
                             std::to_string(fallback) + ".");
    return fallback;
}

std::size_t cores() { return usable_cpu_cores(); }

// Set once by each loop thread, whichever pool it belongs to, so the static check needs no list of
// pools.
thread_local bool on_pool_thread = false;

}  // namespace

EventLoopPool::EventLoopPool(std::string name, std::size_t loops) : name_(std::move(name)) {
    loops = std::max<std::size_t>(loops, 1);
    loops_.reserve(loops);
    for (std::size_t i = 0; i < loops; ++i) loops_.push_back(std::make_unique<Loop>());
    for (std::size_t i = 0; i < loops; ++i) {
        Loop& l = *loops_[i];
        l.thread = std::thread([&l, thread_name = name_ + "-" + std::to_string(i)] {
            set_current_thread_name(thread_name);
            on_pool_thread = true;
            // A handler that throws must not end the loop every other call relies on.
            for (;;) {
                // run() can be entered again after a handler's exception without a restart, and
                // goes on with the handlers still queued. It returns normally once the context is
                // stopped, which ends the thread.
                try {
                    l.context.run();
                    return;
                } catch (const std::exception& error) {
                    logger().error(thread_name + ": unhandled error in a handler: " + error.what());
                } catch (...) {
                    logger().error(thread_name + ": unhandled error in a handler.");
                }
            }
        });
    }
}

EventLoopPool::~EventLoopPool() {
    // Every loop is told to stop before the first join, so they wind down side by side. stop()
    // does not wait for queued handlers; those not yet started are not run.
    for (auto& l : loops_) {
        l->guard.reset();
        l->context.stop();
    }
    for (auto& l : loops_) {
        if (l->thread.joinable()) l->thread.join();
    }
}

boost::asio::io_context& EventLoopPool::next() {
    // Round robin: with 3 loops, calls get 0, 1, 2, 0. Relaxed order is enough because the counter
    // guards no other data.
    return loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]->context;
}

// Unlike next(), an index past the last loop does not wrap but throws std::out_of_range.
boost::asio::io_context& EventLoopPool::loop(std::size_t index) { return loops_.at(index)->context; }

bool EventLoopPool::runs_on_pool_thread() const {
    const auto self = std::this_thread::get_id();
    return std::any_of(loops_.begin(), loops_.end(), [self](const auto& l) { return l->thread.get_id() == self; });
}

bool EventLoopPool::runs_on_any_pool_thread() { return on_pool_thread; }

EventLoopPool& EventLoopPool::media() {
    // A quarter of the cores, between 1 and 4: 8 cores give 2 loops, 2 cores give 1.
    static EventLoopPool pool("sip-rtp", loops_from_environment("QUORVEL_MEDIA_LOOPS", std::clamp<std::size_t>(cores() / 4, 1, 4)));
    return pool;
}

EventLoopPool& EventLoopPool::bridges() {
    static EventLoopPool pool("sip-ai-bridge",
                              loops_from_environment("QUORVEL_BRIDGE_LOOPS", std::clamp<std::size_t>(cores(), 2, 8)));
    return pool;
}

EventLoopPool& EventLoopPool::signalling() {
    static EventLoopPool pool("sip-call", loops_from_environment("QUORVEL_SIGNALLING_LOOPS", 2));
    return pool;
}

}  // namespace quorvel::infrastructure
