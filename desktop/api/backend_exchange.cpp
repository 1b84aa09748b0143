/*
 * Runs an HTTP exchange between two hook calls and rewrites transport failures as errors for the
 * pages. The current hooks sit behind one mutex-guarded shared pointer, and each notice holds its
 * own reference, so replacing them leaves exchanges under way with the pair they started with.
 */
#include "desktop/api/backend_exchange.hpp"

#include <mutex>

#include "desktop/api/backend_api_error.hpp"

namespace quorvel::desktop {

namespace {

std::mutex hooks_mutex;
std::shared_ptr<const ExchangeWaitHooks> current_hooks;

// Copying the pointer under the lock lets the hooks run after it is released, so a hook may itself
// call `set_exchange_wait_hooks` without deadlock.
std::shared_ptr<const ExchangeWaitHooks> hooks_now() {
    const std::lock_guard lock(hooks_mutex);
    return current_hooks;
}

}  // namespace

ExchangeWaitNotice::ExchangeWaitNotice() : hooks_(hooks_now()) {
    if (hooks_ && hooks_->started) hooks_->started();
}

// `finished` must not throw: destructors are noexcept by default, so the program would terminate.
ExchangeWaitNotice::~ExchangeWaitNotice() {
    if (hooks_ && hooks_->finished) hooks_->finished();
}

ExchangeWaitHooks set_exchange_wait_hooks(ExchangeWaitHooks hooks) {
    auto replacement = std::make_shared<const ExchangeWaitHooks>(std::move(hooks));
    const std::lock_guard lock(hooks_mutex);
    ExchangeWaitHooks previous = current_hooks ? *current_hooks : ExchangeWaitHooks{};
    current_hooks = std::move(replacement);
    return previous;
}

HttpExchangeReply exchange_with_backend(const HttpExchangeRequest& request) {
    const ExchangeWaitNotice notice;
    try {
        return perform_http_exchange(request);
    } catch (const HttpExchangeFailure& failure) {
        switch (failure.kind()) {
            case HttpExchangeFailure::Kind::timeout:
                throw BackendApiError("Backend request timed out.");
            case HttpExchangeFailure::Kind::connect:
                throw BackendApiError("Cannot connect to Backend API.");
            default:
                throw BackendApiError("Backend request failed.");
        }
    }
}

}  // namespace quorvel::desktop
