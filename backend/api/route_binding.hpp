#pragma once

#include <memory>
#include <utility>

#include "backend/http/router.hpp"

namespace quorvel::backend {

// A route's body as a named function of its router's dependencies.
template <class Dependencies>
using BoundHandler = HttpResponse (*)(const Dependencies& dependencies, HttpRequest& request);

// What a router factory lists its routes with: bind(handler) is the route handler that calls the
// named function with the dependencies the router was built from, which all its routes share.
//
//     const auto bind = bind_to(CompanyRoutes{service, guard});
//     router.get("/{company_id}", bind(read_company));
template <class Dependencies>
auto bind_to(Dependencies dependencies) {
    return [shared = std::make_shared<const Dependencies>(std::move(dependencies))](
               BoundHandler<Dependencies> handler) -> RouteHandler {
        return [shared, handler](HttpRequest& request) { return handler(*shared, request); };
    };
}

}  // namespace quorvel::backend
