#pragma once

#include <exception>
#include <future>
#include <type_traits>

namespace quorvel::testing {

// Runs `f` through `post` (which hands a job to another thread's loop), waits for it and hands back
// its result, or throws its exception here.
template <typename Post, typename F>
auto call_through(Post post, F& f) -> decltype(f()) {
    using R = decltype(f());
    std::promise<R> done;
    auto result = done.get_future();
    post([&] {
        try {
            if constexpr (std::is_void_v<R>) {
                f();
                done.set_value();
            } else {
                done.set_value(f());
            }
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    return result.get();
}

}  // namespace quorvel::testing
