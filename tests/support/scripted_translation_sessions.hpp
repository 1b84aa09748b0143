/*
 * Hands out fake translation sessions whose connect, append and close consult a script chosen by
 * target language and record what happened. The factory keeps a shared state for the latest
 * session of each language, so a test can still read it and post handler calls to it after the
 * session object is gone. One mutex guards the scripts, the session map and the recorded values;
 * the handlers are called, and the close timer is used, on the loop. A test sets a script before
 * the step it should affect, waits until the session is created, then delivers answers or
 * failures.
 */
#pragma once

// Translation sessions that a test drives by hand, for the phone bridge's cases that need the
// service held still: a connect that never finishes, an append that stalls, a connection lost on
// cue. Everything a session is told runs on the bridge's loop, as a real session's would; the test
// side waits on recorded events.

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "backend/realtime/translation_session_link.hpp"

namespace quorvel::testing {

class ScriptedTranslationSessions final : public backend::TranslationSessionFactory,
                                          public std::enable_shared_from_this<ScriptedTranslationSessions> {
public:
    // What the sessions of one target language do.
    struct Script {
        // Wins when connect_hangs is set too: connect throws before it looks at the other flag.
        bool connect_fails = false;
        bool connect_hangs = false;  // until the bridge cancels it
        bool append_stalls = false;  // every append waits until cancelled
        bool close_hangs = false;    // a graceful close waits until release_close
    };

    // Sessions look their script up on each call, so a change also reaches an existing session
    // from its next connect, append or close. It does not end a wait that has already begun.
    void script(const std::string& target_language, Script s) {
        std::lock_guard lock(mutex_);
        scripts_[target_language] = s;
    }

    std::unique_ptr<backend::TranslationSessionLink> create(boost::asio::io_context& loop,
                                                            backend::TranslationSessionConfig config,
                                                            backend::TranslationSessionHandlers handlers) const override {
        // The factory must be owned by a shared_ptr, or shared_from_this throws. Sessions record
        // through a non-const owner while create is const, hence the cast. Holding the owner keeps
        // the mutex and the condition variable alive as long as a session exists.
        auto self = std::const_pointer_cast<ScriptedTranslationSessions>(shared_from_this());
        auto session = std::make_unique<Session>(self, loop, std::move(config), std::move(handlers));
        std::lock_guard lock(mutex_);
        // A second session for the same language replaces the first here: the accessors then see
        // the new one, with its counters at zero, while the old session goes on writing to its own
        // state.
        sessions_[session->config.target_language_code] = session->state;
        changed_.notify_all();
        return session;
    }

    // ---- the test's side, any thread

    backend::TranslationSessionConfig config(const std::string& target) const {
        return state(target)->config;
    }
    // The condition to wait for first: the other accessors use at() and throw std::out_of_range
    // for a language without a session.
    bool created(const std::string& target) const {
        std::lock_guard lock(mutex_);
        return sessions_.count(target) != 0;
    }
    bool is_connected(const std::string& target) const {
        std::lock_guard lock(mutex_);
        return sessions_.at(target)->connected;
    }
    bool is_closed(const std::string& target) const {
        std::lock_guard lock(mutex_);
        return sessions_.at(target)->closed;
    }
    // The audio of all appends joined in order, without the borders between calls: two appends of
    // 960 bytes give 1920 bytes here and 2 from appends().
    Bytes appended(const std::string& target) const {
        std::lock_guard lock(mutex_);
        return sessions_.at(target)->appended;
    }
    std::size_t appends(const std::string& target) const {
        std::lock_guard lock(mutex_);
        return sessions_.at(target)->appends;
    }

    // The service's answers, handed to the session's handlers on the bridge loop.
    void deliver_audio(const std::string& target, Bytes pcm24k) {
        on_loop(target, [pcm24k](SessionState& s) { s.handlers.on_audio_delta(pcm24k); });
    }
    void deliver_input_transcript(const std::string& target, std::string text) {
        on_loop(target, [text](SessionState& s) { s.handlers.on_input_transcript_delta(text); });
    }
    void deliver_output_transcript(const std::string& target, std::string text) {
        on_loop(target, [text](SessionState& s) { s.handlers.on_output_transcript_delta(text); });
    }
    void lose_connection(const std::string& target) {
        on_loop(target, [this](SessionState& s) {
            {
                // The lock ends before the handlers run, because a handler may ask is_connected,
                // which takes the same non-recursive mutex.
                std::lock_guard lock(mutex_);
                s.connected = false;
            }
            s.handlers.on_error({"connection lost", std::nullopt, std::nullopt});
            if (s.handlers.on_disconnected) s.handlers.on_disconnected();
        });
    }

    // Works before or during a close: the flag lets a later close skip its wait, and cancelling
    // the timer ends a wait already under way.
    void release_close(const std::string& target) {
        on_loop(target, [](SessionState& s) {
            s.close_released = true;
            if (s.close_timer) s.close_timer->cancel();
        });
    }

    // The condition runs with wait_mutex_ held but not mutex_, so it may call the accessors above.
    // It is tested before the deadline, so even a zero timeout checks it once.
    bool wait_until(const std::function<bool()>& condition,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        std::unique_lock lock(wait_mutex_);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!condition()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            // Notifiers do not take wait_mutex_, so a change can fall between the test and this
            // wait and its wake-up be missed. The 5 ms limit bounds that delay and also covers
            // conditions on things that never notify here.
            changed_.wait_for(lock, std::chrono::milliseconds(5));
        }
        return true;
    }

    // Posts `fn` to the bridge loop and returns once it has run there: everything posted before it
    // from the same thread has run too.
    void run_on_loop(const std::string& target, std::function<void()> fn) {
        // Not for use on the loop's own thread, which would block waiting for a task that it has
        // to run itself.
        std::mutex done_mutex;
        std::condition_variable done_cv;
        bool done = false;
        on_loop(target, [&](SessionState&) {
            fn();
            std::lock_guard lock(done_mutex);
            done = true;
            // Notified with the lock still held: the waiter cannot return and destroy these local
            // objects until the task has finished with them.
            done_cv.notify_all();
        });
        std::unique_lock lock(done_mutex);
        done_cv.wait(lock, [&] { return done; });
    }

private:
    // Shared by the session, the factory's map and each posted task, so a task that runs after the
    // session was destroyed still finds valid handlers.
    struct SessionState {
        boost::asio::io_context* loop = nullptr;
        backend::TranslationSessionConfig config;
        backend::TranslationSessionHandlers handlers;
        bool connected = false;
        bool closed = false;
        bool close_released = false;                      // loop only
        // Points at a timer inside the suspended close coroutine; null when no close is waiting.
        boost::asio::steady_timer* close_timer = nullptr;  // loop only
        Bytes appended;
        std::size_t appends = 0;
    };

    struct Session final : backend::TranslationSessionLink {
        // The config member copies c before the body moves c into the state, so both hold the full
        // configuration.
        Session(std::shared_ptr<ScriptedTranslationSessions> owner, boost::asio::io_context& loop,
                backend::TranslationSessionConfig c, backend::TranslationSessionHandlers h)
            : owner(std::move(owner)), config(c), state(std::make_shared<SessionState>()), timer(loop) {
            state->loop = &loop;
            state->config = std::move(c);
            state->handlers = std::move(h);
        }

        boost::asio::awaitable<void> connect() override {
            const Script s = owner->script_for(config.target_language_code);
            if (s.connect_fails) throw std::runtime_error("handshake refused");
            // Cancellation leaves this wait as an exception, so a hung connect never reaches the
            // line that marks it connected.
            if (s.connect_hangs) co_await wait_forever();
            owner->update([&] { state->connected = true; });
        }
        boost::asio::awaitable<void> append_pcm16(Bytes audio_data) override {
            // Recorded before any stall, so a test can wait for appends() to rise and know that
            // the call is now being held.
            owner->update([&] {
                state->appended.insert(state->appended.end(), audio_data.begin(), audio_data.end());
                ++state->appends;
            });
            if (owner->script_for(config.target_language_code).append_stalls) co_await wait_forever();
        }
        boost::asio::awaitable<void> close() override {
            if (owner->script_for(config.target_language_code).close_hangs && !state->close_released) {
                boost::asio::steady_timer wait(*state->loop, boost::asio::steady_timer::time_point::max());
                state->close_timer = &wait;
                boost::system::error_code ignored;
                // Cancelling the timer completes the wait with an error. Redirecting it keeps it
                // from being thrown, so close goes on to clear the pointer and record the end.
                co_await wait.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
                state->close_timer = nullptr;
            }
            owner->update([&] {
                state->connected = false;
                state->closed = true;
            });
            co_return;
        }
        bool is_connected() const override {
            std::lock_guard lock(owner->mutex_);
            return state->connected;
        }

        // Ends only by the bridge's cancellation, as a silent service would.
        boost::asio::awaitable<void> wait_forever() {
            timer.expires_at(boost::asio::steady_timer::time_point::max());
            co_await timer.async_wait(boost::asio::use_awaitable);
        }

        std::shared_ptr<ScriptedTranslationSessions> owner;
        backend::TranslationSessionConfig config;
        std::shared_ptr<SessionState> state;
        boost::asio::steady_timer timer;
    };

    // Returns a copy, so callers read the flags without the lock. A language without a script gets
    // all flags false: connect, append and close then finish without waiting.
    Script script_for(const std::string& target) const {
        std::lock_guard lock(mutex_);
        const auto found = scripts_.find(target);
        return found == scripts_.end() ? Script{} : found->second;
    }
    // fn runs under mutex_, so it must not call anything that locks it again, such as script_for
    // or is_connected.
    template <typename Fn>
    void update(Fn&& fn) {
        {
            std::lock_guard lock(mutex_);
            fn();
        }
        changed_.notify_all();
    }
    std::shared_ptr<SessionState> state(const std::string& target) const {
        std::lock_guard lock(mutex_);
        return sessions_.at(target);
    }
    // The state is looked up on the calling thread, so an unknown language throws there and not on
    // the loop. The task holds its own reference to the state.
    void on_loop(const std::string& target, std::function<void(SessionState&)> fn) {
        auto s = state(target);
        boost::asio::post(*s->loop, [s, fn = std::move(fn)] { fn(*s); });
    }

    mutable std::mutex mutex_;
    mutable std::mutex wait_mutex_;
    mutable std::condition_variable_any changed_;
    mutable std::map<std::string, std::shared_ptr<SessionState>> sessions_;
    std::map<std::string, Script> scripts_;
};

}  // namespace quorvel::testing
