/*
 * Starts an HttpServer on a loopback port that the system picks, so tests can run side by side
 * without agreeing on a port number.
 */
#pragma once

#include <chrono>
#include <memory>

#include "backend/http/http_app.hpp"
#include "backend/http/http_server.hpp"

namespace quorvel::testing {

inline backend::HttpServerOptions loopback_options() {
    backend::HttpServerOptions options;
    options.host = "127.0.0.1";
    options.port = 0;
    options.io_threads = 2;
    options.worker_threads = 2;
    options.shutdown_grace = std::chrono::seconds(2);
    return options;
}

// A server on an ephemeral loopback port for the length of a test.
class RunningServer {
public:
    explicit RunningServer(std::shared_ptr<backend::HttpApp> app,
                           backend::HttpServerOptions options = loopback_options())
        : app_(std::move(app)), server_(app_, std::move(options)) {
        server_.start();
    }

    std::uint16_t port() const { return server_.port(); }
    backend::HttpServer& server() { return server_; }
    backend::HttpApp& app() { return *app_; }

private:
    // Declared before the server because members are built in this order: the constructor moves
    // its argument into app_ and then hands app_ to server_.
    std::shared_ptr<backend::HttpApp> app_;
    backend::HttpServer server_;
};

}  // namespace quorvel::testing
