#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/http/http_request.hpp"
#include "backend/http/http_response.hpp"
#include "backend/http/router.hpp"

namespace quorvel::backend {

struct HttpAppInfo {
    std::string title = "Quorvel Platform API";
    std::string description = "Backend API for Quorvel Platform.";
    std::string version = "2.0.0-dev";
};

// The HTTP application a server hosts: its routes, how errors that escape them are answered, and
// what runs when serving starts and ends. The composition fills it completely before the server
// starts; from then on it is only read, from every thread.
//
// Errors that escape a route are answered here, in this order:
//   HttpError                   its status and headers, {"detail": detail}
//   RequestValidationError      422, {"detail": [{"loc", "msg", "type"}, ...]}
//   the handlers added below    in the order added; the first whose type matches answers
//   quorvel::ValueError         422, {"error": "invalid_value", "message", "path"}
//   anything else               500, plain text, logged
class HttpApp {
public:
    explicit HttpApp(HttpAppInfo info = {});
    HttpApp(const HttpApp&) = delete;
    HttpApp& operator=(const HttpApp&) = delete;

    const HttpAppInfo& info() const { return info_; }
    Router& router() { return router_; }
    const Router& router() const { return router_; }
    void include_router(const Router& router) { router_.include(router); }

    template <typename E>
    void add_error_handler(std::function<HttpResponse(const E&, const HttpRequest&)> handler) {
        error_handlers_.push_back([handler = std::move(handler)](std::exception_ptr error, const HttpRequest& request)
                                      -> std::optional<HttpResponse> {
            try {
                std::rethrow_exception(error);
            } catch (const E& e) {
                return handler(e, request);
            } catch (...) {
                return std::nullopt;
            }
        });
    }

    // Errors of type E answer with the status and {"error": code, "message": the error's text,
    // "path": the request's URL path}.
    template <typename E>
    void add_error_code(int status, std::string code) {
        add_error_handler<E>([status, code = std::move(code)](const E& e, const HttpRequest& request) {
            return error_body(status, code, e.what(), request);
        });
    }

    static HttpResponse error_body(int status, std::string_view code, std::string_view message,
                                   const HttpRequest& request);

    // Run when serving starts, before the first request, in the order added. When one throws, the
    // shutdown steps run and the error goes to the caller: the server does not serve.
    void on_startup(std::function<void()> step) { startup_.push_back(std::move(step)); }
    // Run when serving ends, in the order added; each runs whatever the others did, and a failure
    // is logged.
    void on_shutdown(std::function<void()> step) { shutdown_.push_back(std::move(step)); }
    void run_startup();
    void run_shutdown();

    // Routing and answering, for the server and for tests that need no socket. dispatch takes the
    // match that resolve gave for the same request and fills its path parameters.
    RouteMatch resolve(const HttpRequest& request) const;
    HttpResponse dispatch(const RouteMatch& match, HttpRequest& request) const;
    HttpResponse handle(HttpRequest& request) const { return dispatch(resolve(request), request); }

    // The answer for an error that escaped a route (the table above).
    HttpResponse answer_error(std::exception_ptr error, const HttpRequest& request) const;

private:
    using ErrorHandler = std::function<std::optional<HttpResponse>(std::exception_ptr, const HttpRequest&)>;

    HttpAppInfo info_;
    Router router_;
    std::vector<ErrorHandler> error_handlers_;
    std::vector<std::function<void()>> startup_;
    std::vector<std::function<void()>> shutdown_;
};

// The raw path of a request target: what comes before '?'.
std::string_view raw_path_of(std::string_view target);

}  // namespace quorvel::backend
