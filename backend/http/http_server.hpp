#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "backend/http/http_app.hpp"
#include "backend/http/worker_pool.hpp"

namespace quorvel::backend {

struct HttpServerOptions {
    std::string host = "127.0.0.1";
    std::uint16_t port = 8000;  // 0: a free port, see HttpServer::port()
    // Threads of the event loop: they read, write and run the non-blocking routes and every
    // WebSocket callback.
    std::size_t io_threads = 2;
    // Threads of the worker pool when the server makes its own.
    std::size_t worker_threads = 8;
    // Requests that may wait for a worker; past this a blocking route is answered 503 with
    // Retry-After instead of piling up behind the busy workers. A few per worker: the queue is
    // cleared in tens of milliseconds when the workers are healthy, and a longer one only makes
    // every client wait longer when they are not.
    std::size_t max_queued_requests = 64;
    // Threads of the pool of the routes that hash or verify passwords. They wait for the password
    // service's few slots there, so a flood of logins never takes the workers that the cheap routes
    // need. Best no more than the slots the password service allows.
    std::size_t password_threads = 2;
    std::size_t max_queued_password_requests = 256;
    // Connections open at once (HTTP and WebSocket); one more is answered 503 and closed.
    std::size_t max_connections = 1024;
    // The largest request body when a route sets none; a larger one is answered 413 and never read.
    std::size_t max_body_bytes = 1024 * 1024;
    std::size_t max_header_bytes = 16 * 1024;
    // The time a connection may take to deliver a request's header, the wait for the next request of
    // a kept-alive connection included.
    std::chrono::milliseconds header_timeout{std::chrono::seconds(30)};
    // The same for a new connection's first request (the shorter of the two applies): a socket
    // opened and left silent goes soon.
    std::chrono::milliseconds first_header_timeout{std::chrono::seconds(10)};
    // Connections of one client address that have been open for half_open_grace without delivering
    // a complete request; one more from that address is answered 503 and closed, so that the silent
    // sockets of a few clients cannot take every place of max_connections. Connections that send
    // their request at once never count.
    std::size_t max_half_open_per_address = 32;
    std::chrono::milliseconds half_open_grace{std::chrono::seconds(1)};
    std::chrono::milliseconds body_timeout{std::chrono::seconds(60)};
    std::chrono::milliseconds write_timeout{std::chrono::seconds(60)};
    // How long stop() lets requests in progress answer and WebSocket peers answer the close before
    // it cuts the connections.
    std::chrono::milliseconds shutdown_grace{std::chrono::seconds(10)};
    // One "[http]" line per answered request (method, path without the query, status).
    bool access_log = false;
};

// Hosts an HttpApp over HTTP/1.1 with keep-alive, and its WebSocket routes. Blocking routes run on
// the worker pool; the event loop threads only move bytes. Transport types stay inside this class.
class HttpServer {
public:
    // workers: a pool shared with the composition, or null for one of the server's own.
    HttpServer(std::shared_ptr<HttpApp> app, HttpServerOptions options, std::shared_ptr<WorkerPool> workers = nullptr);
    ~HttpServer();  // stop()
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds the address, runs the app's startup steps, then serves. Throws when the address cannot
    // be bound or a startup step fails (the app's shutdown steps have then run).
    void start();

    // The bound port (the chosen one when the options asked for 0).
    std::uint16_t port() const;

    // Graceful stop: no new connections; requests in progress are answered, idle connections closed,
    // WebSockets closed with 1001; after the grace period whatever is left is cut. Then the event
    // loop ends and the app's shutdown steps run. Thread-safe and idempotent; not from a signal
    // handler.
    void stop();

    // Blocks until stop() has finished (called from another thread).
    void wait();

    WorkerPool& workers();

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel::backend
