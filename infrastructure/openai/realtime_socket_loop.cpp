/*
 * Runs realtime WebSocket connections on one background thread. RealtimeSocketLoop owns that
 * thread and its io_context; a RealtimeSocket is a handle that posts open, send and close to it,
 * so the State behind the handle needs no lock. A message sent before the handshake is done waits
 * in the State and goes out once the connection is stored. The loop also remembers connections and
 * timers weakly, to cut whatever is left when it is destroyed.
 */
#include "infrastructure/openai/realtime_socket_loop.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <deque>
#include <optional>
#include <thread>

#include "common/thread_name.hpp"
#include "infrastructure/openai/openai_errors.hpp"

namespace quorvel::infrastructure::openai {

namespace net = boost::asio;

std::string realtime_transcription_url(const OpenAIEndpoint& endpoint) {
    return endpoint.websocket_url("/realtime?intent=transcription");
}

struct RealtimeSocketLoop::Impl {
    net::io_context ioc{1};
    // Without this guard run() would return as soon as no work was pending, and the thread could
    // end before the first socket opened.
    std::optional<net::executor_work_guard<net::io_context::executor_type>> guard{net::make_work_guard(ioc)};
    std::thread thread;
    // On the loop's thread only.
    std::vector<std::weak_ptr<WebSocketConnection>> connections;
    std::vector<std::weak_ptr<net::steady_timer>> timers;

    void cut_everything() {
        for (auto& c : connections) {
            if (auto conn = c.lock()) conn->abort();
        }
        connections.clear();
        for (auto& t : timers) {
            if (auto timer = t.lock()) timer->cancel();
        }
        timers.clear();
    }
};

RealtimeSocketLoop::RealtimeSocketLoop(std::string thread_name) : impl_(std::make_unique<Impl>()) {
    impl_->thread = std::thread([impl = impl_.get(), name = std::move(thread_name)] {
        set_current_thread_name(name);
        impl->ioc.run();
    });
}

// Must run on a thread other than the loop's, since it joins that one. stop() makes run() return
// while handlers of the cut operations may still be queued; after the join, this thread restarts
// the context and runs them itself, until a round finds none.
RealtimeSocketLoop::~RealtimeSocketLoop() {
    impl_->guard.reset();
    net::post(impl_->ioc, [impl = impl_.get()] {
        impl->cut_everything();
        impl->ioc.stop();
    });
    if (impl_->thread.joinable()) impl_->thread.join();
    // The cut sockets' operations complete now, releasing the connections their handlers hold.
    impl_->ioc.restart();
    while (impl_->ioc.poll() > 0) {
    }
}

// Call on the loop's thread, as the list has no lock. Dropping expired entries first keeps it from
// growing with every connection ever opened.
void RealtimeSocketLoop::track(const std::shared_ptr<WebSocketConnection>& connection) {
    std::erase_if(impl_->connections, [](const auto& w) { return w.expired(); });
    impl_->connections.push_back(connection);
}

void RealtimeSocketLoop::post(std::function<void()> fn) { net::post(impl_->ioc, std::move(fn)); }

// The delay counts from this call, not from when the loop gets to it. The pending wait keeps the
// timer alive, while the list holds it weakly for cut_everything. The returned function cancels,
// and needs the loop to exist when it is called.
std::function<void()> RealtimeSocketLoop::post_after(std::chrono::milliseconds delay, std::function<void()> fn) {
    auto timer = std::make_shared<net::steady_timer>(impl_->ioc, delay);
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    net::post(impl_->ioc, [impl = impl_.get(), timer, cancelled, fn = std::move(fn)]() mutable {
        std::erase_if(impl->timers, [](const auto& w) { return w.expired(); });
        impl->timers.push_back(timer);
        timer->async_wait([timer, cancelled, fn = std::move(fn)](const boost::system::error_code& ec) {
            // A timer that expired just before cancel() has its handler queued without an error
            // code, so the flag is tested as well.
            if (!ec && !*cancelled) fn();
        });
    });
    return [this, timer, cancelled] {
        *cancelled = true;
        net::post(impl_->ioc, [timer] { timer->cancel(); });
    };
}

net::io_context& RealtimeSocketLoop::context() { return impl_->ioc; }

// Touched on the loop's thread only.
struct RealtimeSocket::State {
    // Kept alive by the handle; closures on the loop's own thread hold this state, and the loop must
    // never be destroyed from its own thread.
    RealtimeSocketLoop* loop = nullptr;
    std::shared_ptr<WebSocketConnection> connection;
    bool closed = false;
    // Messages sent before the socket was open wait here.
    std::deque<std::pair<std::string, WebSocketConnection::SentHandler>> early;
};

// Returns without waiting for a connection; the outcome arrives through on_open.
std::shared_ptr<RealtimeSocket> RealtimeSocket::open(std::shared_ptr<RealtimeSocketLoop> loop, const std::string& url,
                                                     const std::string& api_key, const WebSocketLimits& limits,
                                                     WebSocketConnection::MessageHandler on_message,
                                                     WebSocketConnection::EndHandler on_end, OpenHandler on_open) {
    auto state = std::make_shared<State>();
    state->loop = loop.get();
    auto socket = std::make_shared<RealtimeSocket>(state, loop);
    loop->post([state, url, api_key, limits, on_message = std::move(on_message), on_end = std::move(on_end),
                on_open = std::move(on_open)]() mutable {
        if (state->closed) {
            on_open(std::make_exception_ptr(OpenAIConnectionError("WebSocket connection was closed while opening.")));
            return;
        }
        try {
            // on_open is copied here while the other callbacks are moved, because the catch below
            // still needs it if this call throws.
            WebSocketConnection::open(
                state->loop->context(), url, OpenAIHeaders{{"Authorization", "Bearer " + api_key}}, limits, api_key,
                [state, on_message = std::move(on_message), on_end = std::move(on_end),
                 on_open](std::exception_ptr error, std::shared_ptr<WebSocketConnection> conn) mutable {
                    if (error) {
                        state->early.clear();
                        on_open(error);
                        return;
                    }
                    // close() found no connection during the handshake and could only set the
                    // flag, so the late connection is ended here.
                    if (state->closed) {
                        conn->abort();
                        on_open(std::make_exception_ptr(OpenAIConnectionError("WebSocket connection was closed while opening.")));
                        return;
                    }
                    state->connection = conn;
                    state->loop->track(conn);
                    // The reading callbacks see a weak state: after close they say nothing more.
                    std::weak_ptr<State> weak = state;
                    conn->start_reading(
                        [weak, on_message = std::move(on_message)](WebSocketMessage m) {
                            if (auto s = weak.lock(); s && !s->closed) on_message(std::move(m));
                        },
                        [weak, on_end = std::move(on_end)](std::exception_ptr e) {
                            if (auto s = weak.lock(); s && !s->closed) on_end(e);
                        });
                    // Whatever on_open sends through the socket is posted and so runs after this
                    // handler: with A and B waiting and C sent from on_open, the order is A, B, C.
                    on_open(nullptr);
                    auto early = std::move(state->early);
                    state->early.clear();
                    for (auto& [text, done] : early) conn->send_text(std::move(text), std::move(done));
                });
        } catch (...) {
            // An exception leaving a posted handler would come out of run() and terminate the
            // program.
            on_open(std::current_exception());
        }
    });
    return socket;
}

// The closure holds the state, so the handle may go away first. done may be empty; on a closed
// socket it receives an error.
void RealtimeSocket::send_text(std::string text, WebSocketConnection::SentHandler done) {
    state_->loop->post([state = state_, text = std::move(text), done = std::move(done)]() mutable {
        if (state->closed) {
            if (done) done(std::make_exception_ptr(OpenAIConnectionError("WebSocket connection is not open.")));
            return;
        }
        if (!state->connection) {
            state->early.emplace_back(std::move(text), std::move(done));
            return;
        }
        state->connection->send_text(std::move(text), std::move(done));
    });
}

void RealtimeSocket::close(std::function<void()> done) {
    state_->loop->post([state = state_, done = std::move(done)]() mutable {
        // Set before anything else, so the reading callbacks fall silent and a handshake still
        // under way ends in abort().
        state->closed = true;
        state->early.clear();
        if (!state->connection) {
            if (done) done();
            return;
        }
        // The connection holds itself while closing; this state goes with the last handler.
        state->connection->close([state, done = std::move(done)] {
            state->connection.reset();
            if (done) done();
        });
    });
}

}  // namespace quorvel::infrastructure::openai
