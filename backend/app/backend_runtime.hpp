#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>

#include "backend/http/http_app.hpp"
#include "backend/security/password_service.hpp"
#include "domain/call/call_manager.hpp"

namespace quorvel::backend {

// What a server's composition is told besides its environment.
struct CompositionOptions {
    // The tree that holds .env, data/platform.sqlite3 and backend/web.
    std::filesystem::path root;
    // Argon2id cost of new hashes; the server keeps the defaults, tests pass cheap ones.
    Argon2Parameters password_hashing{};
    // How many Argon2 computations may run at once (each holds its memory cost while it runs).
    std::size_t max_concurrent_password_hashes = 0;  // 0: BoundedPasswordService::default_limit()
};

// The process's one registry of live calls and the HTTP application built around it.
struct BackendRuntime {
    std::shared_ptr<domain::CallManager> call_manager;
    std::shared_ptr<HttpApp> http_app;
};

// Reads <root>/.env into the environment; a variable that is already set keeps its value and a
// missing file is no error.
void load_backend_environment(const std::filesystem::path& root);

// Where the server's database lives: <root>/data/platform.sqlite3.
std::filesystem::path database_path_of(const std::filesystem::path& root);

// Loads the environment, makes the call registry and builds the HTTP application over it.
BackendRuntime create_runtime(const CompositionOptions& options);

// Builds every store, service and route of the server, in a fixed order, and the application that
// serves them; the first step that fails ends the build with its error and nothing is served. The
// application's start step reconciles stored calls; its stop step closes what the build opened.
std::shared_ptr<HttpApp> create_http_app(std::shared_ptr<domain::CallManager> call_manager,
                                         const CompositionOptions& options);

}  // namespace quorvel::backend
