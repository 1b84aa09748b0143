#pragma once

#include <cstddef>

#include "backend/http/router.hpp"

namespace quorvel::backend {

// The largest body a route of the management API takes: its requests are small JSON objects, so a
// bigger one is refused (413) before it is read.
inline constexpr std::size_t MAX_JSON_BODY_BYTES = 64 * 1024;

inline RouteOptions json_route() { return RouteOptions{.blocking = true, .max_body_bytes = MAX_JSON_BODY_BYTES}; }

// A JSON route that hashes or verifies a password: it waits for the password service on a pool of
// its own, never on the workers that every other route shares.
inline RouteOptions password_route() {
    RouteOptions options = json_route();
    options.password_work = true;
    return options;
}

}  // namespace quorvel::backend
