#include "desktop/api/backend_exchange.hpp"

#include "desktop/api/backend_api_error.hpp"

namespace quorvel::desktop {

HttpExchangeReply exchange_with_backend(const HttpExchangeRequest& request) {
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
