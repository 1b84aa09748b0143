#pragma once

// What the fake OpenAI service's socket peers share in keeping their records: the events of one
// type, a wait for a record that changes under the peer's lock, the sessions' handshakes and ends,
// and the replies a test holds back.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"

namespace quorvel::testing {

// The events whose "type" is `type`, in order.
inline std::vector<Json> events_of_type(const std::vector<Json>& events, std::string_view type) {
    std::vector<Json> out;
    for (const auto& e : events) {
        if (e.is_object() && e.contains("type") && e["type"] == type) out.push_back(e);
    }
    return out;
}

// Waits until `predicate` holds, for at most `timeout`. The records change under `mutex`, which
// moves `version` on and notifies `changed`; the predicate runs unlocked, so that it may read the
// records through accessors that lock again, and a change in between is seen through the version.
inline bool wait_for_records(std::mutex& mutex, std::condition_variable& changed, const std::uint64_t& version,
                             const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mutex);
    for (;;) {
        const std::uint64_t seen = version;
        lock.unlock();
        if (predicate()) return true;
        lock.lock();
        if (!changed.wait_until(lock, deadline, [&] { return version != seen; })) {
            lock.unlock();
            return predicate();
        }
    }
}

// A socket's handshake recorded as the next session of `state` (its target, the model the target
// names and its headers), with the socket's output and wire log: the session's index and model.
struct AddedSession {
    std::size_t index;
    std::string model;
};

template <typename State, typename Handshake, typename Output, typename Wire>
AddedSession add_session(State& state, const Handshake& handshake, const Output& output, const Wire& wire) {
    AddedSession added;
    {
        std::lock_guard lock(state.mutex);
        typename decltype(State::sessions)::value_type session;
        session.target = handshake.target;
        const auto at = handshake.target.find("model=");
        if (at != std::string::npos) {
            session.model = handshake.target.substr(at + 6, handshake.target.find('&', at) - (at + 6));
        }
        session.headers = handshake.headers;
        added = {state.sessions.size(), session.model};
        state.sessions.push_back(std::move(session));
        state.outputs.push_back(output);
        state.wires.push_back(wire);
        state.touch();
    }
    state.changed.notify_all();
    return added;
}

// The session `index` of `state` has ended: its socket closed.
template <typename State>
void end_session(State& state, std::size_t index) {
    {
        std::lock_guard lock(state.mutex);
        state.sessions[index].ended = true;
        state.touch();
    }
    state.changed.notify_all();
}

// Replies a test holds back until it releases them, for one session at a time. A release that comes
// while nothing is held lets the next replies through at once. Used under the peer's lock.
template <typename Reply>
class HeldReplies {
public:
    struct Held {
        std::size_t session;
        std::vector<Reply> replies;
    };

    // Keeps `replies` for `session` when `hold` asks so and no release came first; otherwise gives
    // them back to be sent now, and a release that came first is used up.
    std::optional<std::vector<Reply>> pass(std::size_t session, std::vector<Reply> replies, bool hold) {
        if (hold && !release_requested_) {
            held_.emplace(Held{session, std::move(replies)});
            return std::nullopt;
        }
        release_requested_ = false;
        return replies;
    }

    // The held replies, taken; when nothing is held, the next replies to be held go at once instead.
    std::optional<Held> release() {
        if (!held_) {
            release_requested_ = true;
            return std::nullopt;
        }
        std::optional<Held> taken = std::move(held_);
        held_.reset();
        return taken;
    }

    void clear() { held_.reset(); }

private:
    std::optional<Held> held_;
    bool release_requested_ = false;
};

// Releases what `state.held` holds through the session's entry in `state.outputs` and `state.wires`,
// sending it with `send(output, wire, replies)` outside the lock.
template <typename State, typename Send>
void release_held_replies(State& state, const Send& send) {
    decltype(state.held.release()) held;
    typename decltype(State::outputs)::value_type output;
    typename decltype(State::wires)::value_type wire;
    {
        std::lock_guard lock(state.mutex);
        held = state.held.release();
        if (!held) return;
        output = state.outputs.at(held->session);
        wire = state.wires.at(held->session);
    }
    send(output, *wire, std::move(held->replies));
}

}  // namespace quorvel::testing
