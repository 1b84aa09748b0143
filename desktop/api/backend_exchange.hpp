#pragma once

#include <functional>
#include <memory>

#include "desktop/net/http_exchange.hpp"

namespace quorvel::desktop {

// Runs one exchange for the REST and invitation clients: a transport failure becomes the
// BackendApiError text the pages show (time-out, no connection, anything else).
HttpExchangeReply exchange_with_backend(const HttpExchangeRequest& request);

// Told on the waiting thread right before an exchange with the server starts and right after it
// ends, however it ends, so that the windows can show that the program is waiting. `started` runs
// before `finished` for each exchange; either may be empty. Nothing is told until hooks are set.
struct ExchangeWaitHooks {
    std::function<void()> started;
    std::function<void()> finished;
};
// Replaces the hooks and hands back the previous ones.
ExchangeWaitHooks set_exchange_wait_hooks(ExchangeWaitHooks hooks);

// Tells the hooks for its lifetime: `started` when made, `finished` when gone (also by an exception).
// Exchanges with the server that do not go through `exchange_with_backend` hold one around theirs.
class ExchangeWaitNotice {
public:
    ExchangeWaitNotice();
    ~ExchangeWaitNotice();
    ExchangeWaitNotice(const ExchangeWaitNotice&) = delete;
    ExchangeWaitNotice& operator=(const ExchangeWaitNotice&) = delete;

private:
    std::shared_ptr<const ExchangeWaitHooks> hooks_;
};

}  // namespace quorvel::desktop
