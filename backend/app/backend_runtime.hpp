#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>

#include "backend/api/sip_exchange_limits.hpp"
#include "backend/app/app_state.hpp"
#include "backend/calls/call_application_service.hpp"
#include "engine/settings/app_settings.hpp"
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
    // Threads, queue and per-company share of the SIP exchanges that requests and the restore start.
    SipExchangeLimits::Settings sip_exchanges{};
    // Threads that wait for the blocking work of the audio WebSocket's spoken turns.
    std::size_t audio_turn_workers = 48;
};

// The process's one registry of live calls paired with the call service that works on it.
class BackendApplication {
public:
    // The service must work on this very manager: ValueError otherwise.
    BackendApplication(std::shared_ptr<domain::CallManager> call_manager,
                       std::shared_ptr<CallApplicationService> call_application_service);

    const std::shared_ptr<domain::CallManager>& get_call_manager() const { return call_manager_; }
    const std::shared_ptr<CallApplicationService>& get_call_application_service() const {
        return call_application_service_;
    }

private:
    std::shared_ptr<domain::CallManager> call_manager_;
    std::shared_ptr<CallApplicationService> call_application_service_;
};

// The call registry, the application around it, the components built for it and the HTTP
// application that serves them. Empty when default-made; make_backend_runtime checks that every
// part shares the one manager.
struct BackendRuntime {
    std::shared_ptr<domain::CallManager> call_manager;
    std::shared_ptr<BackendApplication> backend_application;
    std::shared_ptr<AppState> state;
    std::shared_ptr<HttpApp> http_app;

    const std::shared_ptr<domain::CallManager>& get_call_manager() const { return call_manager; }
    const std::shared_ptr<BackendApplication>& get_backend_application() const { return backend_application; }
    const std::shared_ptr<HttpApp>& get_http_app() const { return http_app; }
};

// ValueError "BackendRuntime and BackendApplication must use the same CallManager instance." when the
// application works on another manager.
BackendRuntime make_backend_runtime(std::shared_ptr<domain::CallManager> call_manager,
                                    std::shared_ptr<BackendApplication> backend_application,
                                    std::shared_ptr<AppState> state, std::shared_ptr<HttpApp> http_app);

// Makes the application and the runtime around one call registry. Without engine settings no speech
// pipeline can reach the OpenAI API; the REST API and the phone calls still run.
class BackendBuilder {
public:
    BackendBuilder(std::shared_ptr<domain::CallManager> call_manager, CompositionOptions options,
                   std::shared_ptr<const engine::AppSettings> settings = nullptr);

    const std::shared_ptr<const engine::AppSettings>& settings() const { return settings_; }

    // A new call service over the builder's manager, and the application of both.
    BackendApplication build() const;
    // The application, every component over it and the HTTP application that serves them.
    BackendRuntime build_runtime() const;

    // Loads the environment, makes the one call registry, reads the engine settings (absent when
    // they cannot be read, above all without OPENAI_API_KEY) and builds the runtime over them.
    static BackendRuntime create_runtime(const CompositionOptions& options);

private:
    std::shared_ptr<domain::CallManager> call_manager_;
    CompositionOptions options_;
    std::shared_ptr<const engine::AppSettings> settings_;
};

// Reads <root>/.env into the environment; a variable that is already set keeps its value and a
// missing file is no error.
void load_backend_environment(const std::filesystem::path& root);

// Where the server's database lives: <root>/data/platform.sqlite3.
std::filesystem::path database_path_of(const std::filesystem::path& root);

// BackendBuilder::create_runtime.
BackendRuntime create_runtime(const CompositionOptions& options);

// Builds every store and service of the server, in a fixed order; the first step that fails ends
// the build with its error, and what the earlier steps started is closed again as it is released.
std::shared_ptr<AppState> create_app_state(const BackendApplication& backend_application,
                                           const CompositionOptions& options,
                                           std::shared_ptr<const engine::AppSettings> engine_settings = nullptr);

// The application that serves the state's components: its pages and routes; its start step
// reconciles stored calls and restores SIP registrations, its stop step closes what the state
// opened. Fails when the tree has no web folder. The audio turns use the given processor registry, or
// the state's own.
std::shared_ptr<HttpApp> create_http_app(std::shared_ptr<AppState> state, const CompositionOptions& options,
                                         std::shared_ptr<AudioTurnProcessorRegistry> processor_registry = nullptr);

}  // namespace quorvel::backend
