/*
 * Turns path templates into segment lists and looks requests up in them. Registration through
 * add(), websocket() or include() joins the prefix to the path, compiles the result and inserts it
 * into one ordered list that HTTP and WebSocket routes share. match() and match_websocket() decode
 * the requested path once and walk that list from the front, so the order insert() keeps decides
 * which template wins. Bad templates and duplicates throw std::invalid_argument at registration,
 * before a request can meet them.
 */
#include "backend/http/router.hpp"

#include <algorithm>
#include <stdexcept>

#include "backend/http/url_codec.hpp"

namespace quorvel::backend {

namespace {

// Plain concatenation: "/api" and "/users" give "/api/users", and an empty path gives the prefix
// itself. Two empty parts become "/", because compile() refuses an empty path.
std::string join_paths(std::string_view prefix, std::string_view path) {
    std::string full(prefix);
    full += path;
    if (full.empty()) full = "/";
    return full;
}

}  // namespace

// A trailing slash is refused because join_paths() would keep it: "/api/" with "/users" would give
// "/api//users". A prefix of "/" fails the same test; the root is the empty string.
Router::Router(std::string prefix) : prefix_(std::move(prefix)) {
    if (!prefix_.empty() && (prefix_.front() != '/' || prefix_.back() == '/')) {
        throw std::invalid_argument("router prefix must start with '/' and not end with it: " + prefix_);
    }
}

std::vector<Router::Segment> Router::compile(std::string_view full_path) {
    if (full_path.empty() || full_path.front() != '/') {
        throw std::invalid_argument("route path must start with '/': " + std::string(full_path));
    }
    std::vector<Segment> segments;
    const auto raw = split_path(full_path);
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const std::string_view s = raw[i];
        // The length test also keeps front() and back() off an empty segment.
        if (s.size() >= 2 && s.front() == '{' && s.back() == '}') {
            std::string_view name = s.substr(1, s.size() - 2);
            Segment::Kind kind = Segment::Kind::parameter;
            // "{file:path}" arrives here as "file:path"; dropping the five characters of ":path"
            // leaves the name "file".
            if (name.ends_with(":path")) {
                name.remove_suffix(5);
                kind = Segment::Kind::rest;
                if (i + 1 != raw.size()) {
                    throw std::invalid_argument("a {name:path} parameter must end the route: " + std::string(full_path));
                }
            }
            if (name.empty() || name.find_first_of("{}:/") != std::string_view::npos) {
                throw std::invalid_argument("bad parameter in route: " + std::string(full_path));
            }
            segments.push_back({kind, std::string(name)});
        } else {
            if (s.find_first_of("{}") != std::string_view::npos) {
                throw std::invalid_argument("a parameter must fill a whole segment: " + std::string(full_path));
            }
            // Decoded once here, because matches() compares it with request segments that are
            // already decoded.
            segments.push_back({Segment::Kind::literal, percent_decode(s)});
        }
    }
    return segments;
}

// Compares kinds by their enum values, so the declared order literal, parameter, rest is the
// ranking and must not change. "/users/me" against "/users/{id}" ties on the first word and wins
// on the second. Templates that tie over their common length give false both ways, whatever their
// literal texts or lengths.
bool Router::more_specific(const std::vector<Segment>& a, const std::vector<Segment>& b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const int ra = static_cast<int>(a[i].kind);
        const int rb = static_cast<int>(b[i].kind);
        if (ra != rb) return ra < rb;
    }
    return false;
}

void Router::insert(Compiled compiled) {
    for (const auto& existing : entries_) {
        // An HTTP route and a WebSocket route may share a path, since each lookup skips entries of
        // the other kind.
        const bool same_kind = (existing.route != nullptr) == (compiled.route != nullptr);
        if (!same_kind || existing.segments.size() != compiled.segments.size()) continue;
        bool same_shape = true;
        for (std::size_t i = 0; i < existing.segments.size() && same_shape; ++i) {
            const auto& x = existing.segments[i];
            const auto& y = compiled.segments[i];
            // Parameter names are left out of the comparison: "/{id}" and "/{name}" match the same
            // paths, so they count as duplicates.
            same_shape = x.kind == y.kind && (x.kind != Segment::Kind::literal || x.text == y.text);
        }
        if (!same_shape) continue;
        if (compiled.socket) throw std::invalid_argument("WebSocket route registered twice: " + compiled.socket->path);
        // The same shape under another method is allowed; match() tells the two apart.
        if (existing.route->method == compiled.route->method) {
            throw std::invalid_argument("route registered twice: " + std::string(to_string(compiled.route->method)) +
                                        " " + compiled.route->path);
        }
    }
    // Stable: among equally specific templates the one registered first stays first.
    const auto at = std::find_if(entries_.begin(), entries_.end(), [&](const Compiled& existing) {
        return more_specific(compiled.segments, existing.segments);
    });
    entries_.insert(at, std::move(compiled));
}

Router& Router::add(HttpMethod method, std::string_view path, RouteHandler handler, RouteOptions options) {
    // match() looks HEAD up as GET, so a route stored under HEAD could not be found.
    if (method == HttpMethod::head) throw std::invalid_argument("HEAD is answered by the GET route");
    if (!handler) throw std::invalid_argument("route without a handler");
    auto route = std::make_shared<Route>(Route{method, join_paths(prefix_, path), std::move(handler), options});
    // Braced initializers are evaluated left to right, so compile() reads route->path before route
    // is moved away. Keep this order.
    insert({compile(route->path), std::move(route), nullptr});
    return *this;
}

// This and the other method shorthands go through add(), which makes the checks for all of them.
Router& Router::get(std::string_view path, RouteHandler handler, RouteOptions options) {
    return add(HttpMethod::get, path, std::move(handler), options);
}
Router& Router::post(std::string_view path, RouteHandler handler, RouteOptions options) {
    return add(HttpMethod::post, path, std::move(handler), options);
}
Router& Router::put(std::string_view path, RouteHandler handler, RouteOptions options) {
    return add(HttpMethod::put, path, std::move(handler), options);
}
Router& Router::patch(std::string_view path, RouteHandler handler, RouteOptions options) {
    return add(HttpMethod::patch, path, std::move(handler), options);
}
Router& Router::delete_(std::string_view path, RouteHandler handler, RouteOptions options) {
    return add(HttpMethod::delete_, path, std::move(handler), options);
}

Router& Router::websocket(std::string_view path, WebSocketHandlerFactory factory, WebSocketRouteOptions options) {
    if (!factory) throw std::invalid_argument("WebSocket route without a handler factory");
    auto route = std::make_shared<WebSocketRoute>(WebSocketRoute{join_paths(prefix_, path), std::move(factory), options});
    insert({compile(route->path), nullptr, std::move(route)});
    return *this;
}

// Copies each route before changing its path, so the other router stays as it was, and routes
// added to it later do not appear here. The paths already carry the other router's prefix: "/api"
// including "/users/{id}" gives "/api/users/{id}". Each one is compiled and checked for duplicates
// again.
Router& Router::include(const Router& other) {
    for (const auto& entry : other.entries_) {
        if (entry.route) {
            auto route = std::make_shared<Route>(*entry.route);
            route->path = join_paths(prefix_, route->path);
            insert({compile(route->path), std::move(route), nullptr});
        } else {
            auto socket = std::make_shared<WebSocketRoute>(*entry.socket);
            socket->path = join_paths(prefix_, socket->path);
            insert({compile(socket->path), nullptr, std::move(socket)});
        }
    }
    shutdown_steps_.insert(shutdown_steps_.end(), other.shutdown_steps_.begin(), other.shutdown_steps_.end());
    return *this;
}

Router& Router::on_shutdown(std::function<void()> step) {
    shutdown_steps_.push_back(std::move(step));
    return *this;
}

bool Router::matches(const std::vector<Segment>& segments, const std::vector<std::string>& decoded,
                     PathParams& params) {
    // The caller reuses one map for many entries, and an attempt that failed halfway may have left
    // captures in it.
    params.clear();
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const Segment& s = segments[i];
        if (s.kind == Segment::Kind::rest) {
            std::string rest;
            // If the path has no segments left here, the loop does not run and the parameter
            // captures an empty string, which still counts as a match.
            for (std::size_t j = i; j < decoded.size(); ++j) {
                if (j > i) rest += '/';
                rest += decoded[j];
            }
            params[s.text] = std::move(rest);
            return true;
        }
        if (i >= decoded.size()) return false;
        if (s.kind == Segment::Kind::literal) {
            if (decoded[i] != s.text) return false;
        } else {
            if (decoded[i].empty()) return false;
            params[s.text] = decoded[i];
        }
    }
    // A longer template has already failed inside the loop; this refuses a path with segments left
    // over.
    return segments.size() == decoded.size();
}

namespace {

std::vector<std::string> decode_segments(std::string_view raw_path) {
    std::vector<std::string> decoded;
    // Splitting must come before decoding, or "a%2Fb" would turn into two segments.
    for (const auto segment : split_path(raw_path)) decoded.push_back(percent_decode(segment));
    return decoded;
}

}  // namespace

// Walks the templates until one matches both path and method. The route pointer in the result
// refers to an entry this router owns, so it must not outlive the router.
RouteMatch Router::match(HttpMethod method, std::string_view raw_path) const {
    RouteMatch result;
    if (raw_path.empty() || raw_path.front() != '/') return result;
    const auto decoded = decode_segments(raw_path);
    const HttpMethod wanted = method == HttpMethod::head ? HttpMethod::get : method;
    PathParams params;
    for (const auto& entry : entries_) {
        if (!entry.route || !matches(entry.segments, decoded, params)) continue;
        if (entry.route->method == wanted) {
            result.outcome = RouteMatch::Outcome::found;
            result.route = entry.route.get();
            result.params = std::move(params);
            // Drops methods gathered from more specific templates that matched the path but not
            // the method.
            result.allowed_methods.clear();
            return result;
        }
        // The search goes on, because a later template may take the method: with GET "/users/me"
        // and DELETE "/users/{id}", DELETE /users/me is found on the second.
        result.outcome = RouteMatch::Outcome::method_not_allowed;
        result.allowed_methods.push_back(entry.route->method);
        if (entry.route->method == HttpMethod::get) result.allowed_methods.push_back(HttpMethod::head);
    }
    // Two matching templates may list the same method, and std::unique removes only neighbours, so
    // sorting comes first. GET, HEAD, GET, HEAD ends as GET, HEAD.
    std::sort(result.allowed_methods.begin(), result.allowed_methods.end(),
              [](HttpMethod a, HttpMethod b) { return to_string(a) < to_string(b); });
    result.allowed_methods.erase(std::unique(result.allowed_methods.begin(), result.allowed_methods.end()),
                                 result.allowed_methods.end());
    return result;
}

// There is no method to compare, so the first template that fits the path wins.
WebSocketMatch Router::match_websocket(std::string_view raw_path) const {
    WebSocketMatch result;
    if (raw_path.empty() || raw_path.front() != '/') return result;
    const auto decoded = decode_segments(raw_path);
    PathParams params;
    for (const auto& entry : entries_) {
        if (entry.socket && matches(entry.segments, decoded, params)) {
            result.route = entry.socket.get();
            result.params = std::move(params);
            return result;
        }
    }
    return result;
}

// Pointers in matching order, WebSocket routes left out; they stay owned by the router.
std::vector<const Route*> Router::routes() const {
    std::vector<const Route*> out;
    for (const auto& entry : entries_) {
        if (entry.route) out.push_back(entry.route.get());
    }
    return out;
}

}  // namespace quorvel::backend
