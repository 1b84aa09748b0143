#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/http/http_method.hpp"
#include "backend/http/http_request.hpp"
#include "backend/http/http_response.hpp"
#include "backend/http/websocket_session.hpp"
#include "backend/http/worker_pool.hpp"

namespace quorvel::backend {

// A route's body: takes the request (path parameters filled in) and answers, or throws. What it
// throws is answered in one place (HttpApp): HttpError, RequestValidationError, the errors the app
// maps, 500 for anything else.
using RouteHandler = std::function<HttpResponse(HttpRequest& request)>;

struct RouteOptions {
    // Blocking handlers (the database, password hashing, remote calls) run on the worker pool.
    // A handler that never blocks may say so and run on the event loop, saving the hop.
    bool blocking = true;
    // The handler hashes or verifies a password: it runs on the server's password pool instead.
    bool password_work = false;
    // The largest body this route takes; a larger one is answered 413 and never read. Unset: the
    // server's default.
    std::optional<std::size_t> max_body_bytes;
    // The path carries a secret (a one-time token): logs and error answers name the route's
    // template instead of the path that was asked for.
    bool secret_path = false;
    // Blocking work of one slow kind (SIP exchanges with a provider) runs on this pool instead of
    // the shared workers, so that it can hold only threads of its own; a full queue is answered 503
    // like the workers'.
    std::shared_ptr<WorkerPool> pool;
};

struct WebSocketRouteOptions {
    // The largest message (text or binary) a client may send; a larger one closes the connection
    // with 1009. It is refused on its frame header, before its payload is read.
    std::size_t max_message_bytes = 4 * 1024 * 1024;
    // The largest text message, when text is held to less than binary (a route whose text is small
    // control messages and whose audio comes in binary): a larger one closes the connection with
    // 1009 without reaching the handler.
    std::optional<std::size_t> max_text_message_bytes;
    // The most bytes of frames waiting to be written to one client. A client that stops reading
    // would otherwise make the server hold everything sent to it; past this the connection is
    // closed with 1008. Streams that must survive a slow client keep their own small queue and
    // hand the session one piece at a time.
    std::size_t max_send_queue_bytes = 8 * 1024 * 1024;
};

struct Route {
    HttpMethod method = HttpMethod::get;
    std::string path;  // the full template, such as "/api/companies/{company_id}"
    RouteHandler handler;
    RouteOptions options;
};

struct WebSocketRoute {
    std::string path;
    WebSocketHandlerFactory factory;
    WebSocketRouteOptions options;
};

using PathParams = std::map<std::string, std::string, std::less<>>;

struct RouteMatch {
    enum class Outcome { found, not_found, method_not_allowed };
    Outcome outcome = Outcome::not_found;
    const Route* route = nullptr;             // found
    PathParams params;                        // found
    std::vector<HttpMethod> allowed_methods;  // method_not_allowed: what the path does take
};

struct WebSocketMatch {
    const WebSocketRoute* route = nullptr;  // null when no WebSocket route has this path
    PathParams params;
};

// Routes by method and path template. A template is made of '/'-separated segments: a literal, a
// parameter "{name}" (one non-empty segment) or, last, "{name:path}" (the rest of the path, slashes
// included). Segments are percent-decoded before they are compared or captured, so "%2F" inside a
// segment never splits it. When several templates match a path, a literal segment beats a
// parameter and a parameter beats the rest-of-path, segment by segment from the left; the first of
// them that takes the method wins. A GET route also answers HEAD.
//
// A router may carry a prefix ("/api/companies"); its templates are relative to it ("" is the
// prefix itself, "/{company_id}" below it), and include() adds another router's routes under this
// router's prefix.
class Router {
public:
    explicit Router(std::string prefix = "");

    Router& add(HttpMethod method, std::string_view path, RouteHandler handler, RouteOptions options = {});
    Router& get(std::string_view path, RouteHandler handler, RouteOptions options = {});
    Router& post(std::string_view path, RouteHandler handler, RouteOptions options = {});
    Router& put(std::string_view path, RouteHandler handler, RouteOptions options = {});
    Router& patch(std::string_view path, RouteHandler handler, RouteOptions options = {});
    Router& delete_(std::string_view path, RouteHandler handler, RouteOptions options = {});
    Router& websocket(std::string_view path, WebSocketHandlerFactory factory, WebSocketRouteOptions options = {});
    Router& include(const Router& other);
    // A step for the server's stop, after its event loop has ended (what the routes started on
    // threads of their own and must end while the loop still exists); the app runs the steps of
    // every router it includes, in order, after its own.
    Router& on_shutdown(std::function<void()> step);
    const std::vector<std::function<void()>>& shutdown_steps() const { return shutdown_steps_; }

    RouteMatch match(HttpMethod method, std::string_view raw_path) const;
    WebSocketMatch match_websocket(std::string_view raw_path) const;

    const std::string& prefix() const { return prefix_; }
    std::vector<const Route*> routes() const;

private:
    struct Segment {
        enum class Kind { literal, parameter, rest } kind;
        std::string text;  // the literal, or the parameter's name
    };
    struct Compiled {
        std::vector<Segment> segments;
        std::shared_ptr<const Route> route;            // HTTP
        std::shared_ptr<const WebSocketRoute> socket;  // WebSocket
    };

    static std::vector<Segment> compile(std::string_view full_path);
    static bool matches(const std::vector<Segment>& segments, const std::vector<std::string>& decoded,
                        PathParams& params);
    static bool more_specific(const std::vector<Segment>& a, const std::vector<Segment>& b);
    void insert(Compiled compiled);

    std::string prefix_;
    std::vector<Compiled> entries_;  // kept from most to least specific
    std::vector<std::function<void()>> shutdown_steps_;
};

}  // namespace quorvel::backend
