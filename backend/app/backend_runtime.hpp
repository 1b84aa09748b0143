#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>

#include "backend/app/app_state.hpp"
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

// The process's one registry of live calls, the components built around it and the HTTP
// application that serves them.
struct BackendRuntime {
    std::shared_ptr<domain::CallManager> call_manager;
    std::shared_ptr<AppState> state;
    std::shared_ptr<HttpApp> http_app;
};

// Reads <root>/.env into the environment; a variable that is already set keeps its value and a
// missing file is no error.
void load_backend_environment(const std::filesystem::path& root);

// Where the server's database lives: <root>/data/platform.sqlite3.
std::filesystem::path database_path_of(const std::filesystem::path& root);

// Loads the environment, makes the call registry, builds every component over it and the HTTP
// application that serves them.
BackendRuntime create_runtime(const CompositionOptions& options);

// Builds every store and service of the server, in a fixed order; the first step that fails ends
// the build with its error, and what the earlier steps started is closed again as it is released.
std::shared_ptr<AppState> create_app_state(std::shared_ptr<domain::CallManager> call_manager,
                                           const CompositionOptions& options);

// The application that serves the state's components: its pages and routes; its start step
// reconciles stored calls and restores SIP registrations, its stop step closes what the state
// opened. Fails when the tree has no web folder.
std::shared_ptr<HttpApp> create_http_app(std::shared_ptr<AppState> state, const CompositionOptions& options);

}  // namespace quorvel::backend
