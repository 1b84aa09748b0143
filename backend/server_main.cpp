// quorvel-server: serves the platform's HTTP application until SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>

#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "backend/app/backend_runtime.hpp"
#include "backend/bootstrap/server_command_line.hpp"
#include "backend/http/http_server.hpp"
#include "backend/security/bounded_password_service.hpp"
#include "common/logger.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorvel;
using namespace quorvel::backend;

std::string url_host(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

}  // namespace

int main(int argc, char** argv) {
    // Every thread the server starts inherits this mask, so the two signals reach only sigwait below.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // A signal that arrives during start-up stays pending, and sigwait takes it once the server
    // has started.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    ServerCommandLine command_line;
    try {
        command_line = parse_server_command_line(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n" << server_usage();
        return 2;
    }
    if (command_line.help) {
        std::cout << server_usage();
        return 0;
    }

    const Logger logger("[http]");
    try {
        std::error_code ec;
        // With the error_code overload an unreadable link yields an empty path instead of an
        // exception.
        const fs::path root = resolve_tree_root(command_line.root, fs::read_symlink("/proc/self/exe", ec));

        HttpServerOptions options;
        options.host = command_line.host;
        options.port = command_line.port;
        options.io_threads = command_line.io_threads;
        options.worker_threads = command_line.worker_threads;
        options.password_threads = BoundedPasswordService::default_limit();
        options.max_connections = command_line.max_connections;
        options.access_log = command_line.access_log;

        // Declared before the server, so it is destroyed after it, on return and on an exception
        // alike.
        const BackendRuntime runtime =
            create_runtime(CompositionOptions{.root = root, .audio_turn_workers = command_line.turn_workers});
        HttpServer server(runtime.http_app, options);
        server.start();
        // The port comes from the running server, not the options: had port 0 been requested, only
        // the server would know the one it got.
        logger.info("Quorvel Platform API listening on http://" + url_host(options.host) + ":" +
                    std::to_string(server.port()) + " (root " + root.string() + ")");

        int signal_number = 0;
        // Main sleeps here while the server's own threads work. Both signals remain blocked
        // afterwards, so a second Ctrl+C doesn't cut the stop below short.
        sigwait(&stop_signals, &signal_number);
        logger.info(std::string("stopping on ") + (signal_number == SIGINT ? "SIGINT" : "SIGTERM"));
        server.stop();
        logger.info("stopped");
        return 0;
    } catch (const std::exception& e) {
        // Exit status 1 means start-up or running failed, while 2 above means a bad command line.
        std::cerr << "quorvel-server: " << e.what() << "\n";
        return 1;
    }
}
