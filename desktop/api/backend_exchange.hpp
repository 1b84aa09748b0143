#pragma once

#include "desktop/net/http_exchange.hpp"

namespace quorvel::desktop {

// Runs one exchange for the REST and invitation clients: a transport failure becomes the
// BackendApiError text the pages show (time-out, no connection, anything else).
HttpExchangeReply exchange_with_backend(const HttpExchangeRequest& request);

}  // namespace quorvel::desktop
