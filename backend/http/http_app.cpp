/*
 * Runs the application around its router: the startup and shutdown steps, and the way of a request
 * to its response. resolve matches method and path, and dispatch takes that match, fills in the
 * path parameters and calls the route's handler, or answers 404, 405 or 426 itself. What a handler
 * throws goes to answer_error, which turns it into a response.
 */
#include "backend/http/http_app.hpp"

#include "backend/http/http_error.hpp"
#include "common/errors.hpp"
#include "common/logger.hpp"

namespace quorvel::backend {

namespace {

const Logger& logger() {
    static const Logger instance("[http]");
    return instance;
}

HttpResponse detail_response(int status, const Json& detail, const HttpHeaders& headers = {}) {
    HttpResponse response = HttpResponse::json(Json{{"detail", detail}}, status);
    for (const auto& [name, value] : headers.fields()) response.headers.add(name, value);
    return response;
}

}  // namespace

// "/web/a?b=1" gives "/web/a"; without a "?" the whole target is returned. The result is a view
// into the target's characters and must not outlive them.
std::string_view raw_path_of(std::string_view target) { return target.substr(0, target.find('?')); }

HttpApp::HttpApp(HttpAppInfo info) : info_(std::move(info)) {}

HttpResponse HttpApp::error_body(int status, std::string_view code, std::string_view message,
                                 const HttpRequest& request) {
    return HttpResponse::json(Json{{"error", code}, {"message", message}, {"path", request.path}}, status);
}

void HttpApp::run_startup() {
    try {
        for (const auto& step : startup_) step();
    } catch (...) {
        // All shutdown steps run, including those whose startup counterpart was never reached, so
        // a shutdown step must cope with a component that did not start.
        run_shutdown();
        throw;
    }
}

void HttpApp::run_shutdown() {
    std::vector<std::function<void()>> steps = shutdown_;
    const auto& routers = router_.shutdown_steps();
    steps.insert(steps.end(), routers.begin(), routers.end());
    for (const auto& step : steps) {
        // Each step has its own try, so one failure does not keep the later steps from running,
        // nor replace the startup error that run_startup is about to rethrow.
        try {
            step();
        } catch (const std::exception& e) {
            logger().error(std::string("shutdown step failed: ") + e.what());
        } catch (...) {
            logger().error("shutdown step failed");
        }
    }
}

RouteMatch HttpApp::resolve(const HttpRequest& request) const {
    return router_.match(request.method, raw_path_of(request.target));
}

HttpResponse HttpApp::dispatch(const RouteMatch& match, HttpRequest& request) const {
    switch (match.outcome) {
        case RouteMatch::Outcome::found:
            break;
        case RouteMatch::Outcome::method_not_allowed: {
            std::string allow;
            for (const auto method : match.allowed_methods) {
                if (!allow.empty()) allow += ", ";
                allow += to_string(method);
            }
            HttpResponse response = detail_response(405, "Method Not Allowed");
            response.headers.set("Allow", allow);
            return response;
        }
        case RouteMatch::Outcome::not_found:
            // A path known only as a WebSocket route is answered with 426 rather than 404, which
            // tells the client that the path exists but needs an upgrade.
            if (router_.match_websocket(raw_path_of(request.target)).route) {
                HttpResponse response = detail_response(426, "WebSocket upgrade required.");
                response.headers.set("Upgrade", "websocket");
                return response;
            }
            return detail_response(404, "Not Found");
    }
    request.path_params = match.params;
    try {
        return match.route->handler(request);
    } catch (...) {
        if (!match.route->options.secret_path) return answer_error(std::current_exception(), request);
        // For a route with a secret path, the error is answered from a copy that carries the
        // route's pattern as path and target, so the error body and the log line show the pattern
        // instead of the real path.
        HttpRequest shown = request;
        shown.path = match.route->path;
        shown.target = match.route->path;
        return answer_error(std::current_exception(), shown);
    }
}

HttpResponse HttpApp::answer_error(std::exception_ptr error, const HttpRequest& request) const {
    // HttpError and RequestValidationError are answered here and never reach the registered error
    // handlers; anything else falls through to them.
    try {
        std::rethrow_exception(error);
    } catch (const HttpError& e) {
        return detail_response(e.status(), e.detail(), e.headers());
    } catch (const RequestValidationError& e) {
        return detail_response(422, e.detail());
    } catch (...) {
    }
    try {
        // The handlers are asked in order and the first response wins. An exception thrown by a
        // handler itself lands in the same catch clauses below.
        for (const auto& handler : error_handlers_) {
            if (auto response = handler(error, request)) return std::move(*response);
        }
        // No handler took the error, so it is thrown again for the clauses below to sort: a
        // ValueError becomes a 422 with its message, anything else is logged and answered with the
        // plain 500.
        std::rethrow_exception(error);
    } catch (const ValueError& e) {
        return error_body(422, "invalid_value", e.what(), request);
    } catch (const std::exception& e) {
        logger().error(std::string("unhandled error in ") + std::string(to_string(request.method)) + " " +
                       request.path + ": " + e.what());
    } catch (...) {
        logger().error(std::string("unhandled non-standard error in ") + std::string(to_string(request.method)) +
                       " " + request.path);
    }
    return HttpResponse::text("Internal Server Error", 500);
}

}  // namespace quorvel::backend
