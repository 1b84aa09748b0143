#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace quorvel::infrastructure {

// A fixed set of event loops, each run by exactly one thread, that per-call work shares: RTP receive
// and paced send, the phone bridges, the SIP dialogs' waits. A call takes one loop with `next()` and
// keeps it for its life, so everything of that call runs on one thread in the order it was posted —
// the loop is the call's strand — while the number of threads stays the pool's size however many calls
// run.
//
// Work on a loop must never block: a handler that waits holds up every other call on that loop.
// Blocking work (HTTP requests, file writes, waiting for a peer) belongs on a bounded pool of its own
// kind, with its result posted back to the call's loop.
class EventLoopPool {
public:
    // `name` is the threads' role; each thread is called "<name>-<index>". At least one loop.
    EventLoopPool(std::string name, std::size_t loops);
    // Stops every loop and joins its thread. Handlers still queued are dropped, never run.
    ~EventLoopPool();

    EventLoopPool(const EventLoopPool&) = delete;
    EventLoopPool& operator=(const EventLoopPool&) = delete;

    // The loop for a new call: the loops in turn.
    boost::asio::io_context& next();
    boost::asio::io_context& loop(std::size_t index);
    std::size_t size() const { return loops_.size(); }
    const std::string& name() const { return name_; }

    // True on one of this pool's threads.
    bool runs_on_pool_thread() const;
    // True on a thread of any pool: a bounded wait that is fine elsewhere (a close waiting for its
    // last steps) must not run there.
    static bool runs_on_any_pool_thread();

    // The process-wide pools, started on first use and stopped at exit. Kept apart by kind so that
    // a burst of bridge work (JSON, base64, transcripts) cannot delay a 20 ms RTP slot.
    //   media():      "sip-rtp-<n>"       RTP receive and paced send of every call
    //   bridges():    "sip-ai-bridge-<n>" the phone bridges and their translation sessions
    //   signalling(): "sip-call-<n>"      SIP dialogs' receive and waits
    // Sizes: QUORVEL_MEDIA_LOOPS, QUORVEL_BRIDGE_LOOPS, QUORVEL_SIGNALLING_LOOPS when set (1..64), else
    // a small share of the machine's cores.
    static EventLoopPool& media();
    static EventLoopPool& bridges();
    static EventLoopPool& signalling();

private:
    struct Loop {
        boost::asio::io_context context{1};
        boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{context.get_executor()};
        std::thread thread;
    };

    std::string name_;
    std::vector<std::unique_ptr<Loop>> loops_;
    std::atomic<std::size_t> next_{0};
};

}  // namespace quorvel::infrastructure
