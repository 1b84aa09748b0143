#include "backend/app/backend_runtime.hpp"

#include <string>
#include <utility>

#include "backend/api/audio_websocket_routes.hpp"
#include "backend/api/auth_router.hpp"
#include "backend/api/call_routes.hpp"
#include "backend/api/company_routes.hpp"
#include "backend/api/invitation_routes.hpp"
#include "backend/api/platform_user_routes.hpp"
#include "backend/api/sip_account_routes.hpp"
#include "backend/api/sip_provider_routes.hpp"
#include "backend/api/sip_registration_routes.hpp"
#include "backend/api/whatsapp_routes.hpp"
#include "backend/app/super_administrator.hpp"
#include "backend/http/core_routes.hpp"
#include "backend/realtime/sip_realtime_audio_bridge.hpp"
#include "common/env.hpp"
#include "common/errors.hpp"
#include "common/logger.hpp"
#include "infrastructure/email/email_delivery.hpp"

namespace quorvel::backend {

namespace fs = std::filesystem;
using namespace infrastructure;
using namespace application;

namespace {

const Logger& logger() {
    static const Logger instance("[server]");
    return instance;
}

// The steps of the build, in the order create_app_state runs them. Each adds its components to the
// state and reads those of the steps before it; the settings each one reads are checked as it runs,
// so the order decides which error a server with several faulty settings reports.

void add_companies(AppState& s) {
    s.company_repository = std::make_shared<SQLiteCompanyRepository>(s.database_path);
    s.company_service = std::make_shared<CompanyService>(s.company_repository);
}

void add_whatsapp_integration(AppState& s) {
    s.whatsapp_integration_repository = std::make_shared<SQLiteWhatsAppIntegrationRepository>(s.database_path);
    s.whatsapp_integration_service = std::make_shared<WhatsAppIntegrationService>(s.whatsapp_integration_repository);
}

// The secret key is the first setting checked.
void add_sip_providers_and_accounts(AppState& s) {
    s.sip_provider_repository = std::make_shared<SQLiteSipProviderRepository>(s.database_path);
    s.sip_provider_service = std::make_shared<SipProviderService>(s.sip_provider_repository, s.company_repository);
    s.sip_account_repository = std::make_shared<SQLiteSipAccountRepository>(s.database_path);
    s.secret_encryption_service =
        std::make_shared<const SecretEncryptionService>(SecretEncryptionService::from_environment());
    s.sip_account_service = std::make_shared<SipAccountService>(s.sip_account_repository, s.sip_provider_repository,
                                                                s.company_repository, s.secret_encryption_service);
}

// The managed SIP registration runtime: its maintenance thread starts now, and a failure of any
// later step closes it again as the state is released.
void start_sip_registration(AppState& s, const CompositionOptions& options) {
    s.sip_exchanges = std::make_shared<SipExchangeLimits>(options.sip_exchanges);
    s.sip_registration_gateway = ManagedSipRegistrationGateway::from_environment();
    s.sip_registration_service = std::make_shared<SipRegistrationService>(s.sip_account_service, s.sip_provider_service,
                                                                          s.sip_registration_gateway);
}

// The call telephony gateway of the chosen mode, handed to the call service with the SIP services
// and the media addresses of calls (a port range without an even port stops the start here).
void add_call_telephony(AppState& s) {
    // Each answered call gets its own bridge; without engine settings the bridge reads the
    // environment when the call is answered, and a missing key then leaves the call untranslated.
    s.phone_bridge_factory = [settings = s.engine_settings](PhoneBridgeRequest request) {
        auto bridge = std::make_shared<SipRealtimeAudioBridge>(request.call, request.media_session, settings.get());
        bridge->on_final_steps_done(std::move(request.on_final_steps_done));
        return std::shared_ptr<CallPhoneBridge>(std::move(bridge));
    };
    const auto telephony = CallTelephonySettings::from_environment();
    s.call_telephony_mode = telephony.mode;
    s.call_telephony_gateway = telephony.create_gateway();
    s.call_media_settings = CallMediaSettings::from_environment();
    s.call_application_service->configure_telephony(CallTelephonyConfiguration{
        .gateway = s.call_telephony_gateway,
        .sip_account_service = s.sip_account_service,
        .sip_provider_service = s.sip_provider_service,
        .sip_registration_service = s.sip_registration_service,
        .local_media_host = s.call_media_settings.local_media_host,
        .media_port_min = s.call_media_settings.media_port_min,
        .media_port_max = s.call_media_settings.media_port_max,
        .bridge_factory = s.phone_bridge_factory,
        .max_concurrent_dials = telephony.dial_threads,
    });
    s.call_application_service->configure_limits(call_limits_from_environment());
}

void add_employees(AppState& s) {
    s.platform_user_repository = std::make_shared<SQLitePlatformUserRepository>(s.database_path);
    s.platform_user_service = std::make_shared<PlatformUserService>(s.platform_user_repository, s.company_repository);
}

// E-mail delivery, and invitations with the registration address their e-mails carry.
void add_invitations(AppState& s) {
    s.invitation_repository = std::make_shared<SQLiteInvitationRepository>(s.database_path);
    const EmailDeliveryMode email_mode = email_delivery_mode_from_environment();
    s.email_delivery_mode = std::string(to_string(email_mode));
    s.email_service = create_email_service(email_mode);
    s.invitation_service = std::make_shared<InvitationService>(
        s.invitation_repository, s.company_repository, s.email_service, invitation_registration_url_from_environment());
}

void add_logins(AppState& s, const CompositionOptions& options) {
    s.auth_account_repository = std::make_shared<SQLiteAuthAccountRepository>(s.database_path);
    s.password_service = std::make_shared<BoundedPasswordService>(
        std::make_shared<const PasswordService>(options.password_hashing),
        options.max_concurrent_password_hashes ? options.max_concurrent_password_hashes
                                               : BoundedPasswordService::default_limit());
    s.token_service = std::make_shared<TokenService>(TokenService::from_environment());
    s.authentication_service =
        std::make_shared<AuthenticationService>(s.auth_account_repository, s.password_service, s.token_service);
}

// Employee management, company sign-up and sign-up by invitation: each writes several records in
// one transaction of its own.
void add_sign_ups(AppState& s) {
    s.platform_user_management_unit_of_work = std::make_shared<SQLitePlatformUserManagementUnitOfWork>(s.database_path);
    s.platform_user_management_service =
        std::make_shared<PlatformUserManagementService>(s.platform_user_repository, s.auth_account_repository,
                                                        s.company_repository, s.platform_user_management_unit_of_work);
    s.company_registration_unit_of_work = std::make_shared<SQLiteCompanyRegistrationUnitOfWork>(s.database_path);
    s.company_registration_service = std::make_shared<CompanyRegistrationService>(s.company_registration_unit_of_work,
                                                                                  s.password_service, s.token_service);
    s.invitation_registration_unit_of_work = std::make_shared<SQLiteInvitationRegistrationUnitOfWork>(s.database_path);
    s.invitation_registration_service = std::make_shared<InvitationRegistrationService>(
        s.invitation_service, s.platform_user_service, s.authentication_service,
        s.invitation_registration_unit_of_work);
}

// At every start, so that a deleted or altered super administrator comes back.
void ensure_super_administrator_account(const AppState& s) {
    if (ensure_super_administrator(*s.authentication_service, *s.auth_account_repository,
                                   SuperAdministratorSettings::from_environment())) {
        logger().info("super administrator account created");
    }
}

void add_access_guards(AppState& s) {
    s.guards = AccessGuards::from(create_current_account_dependency(s.auth_account_repository, s.token_service));
}

void add_audio_connections(AppState& s) {
    s.audio_connection_registry = std::make_shared<AudioConnectionRegistry>();
    s.audio_turn_processor_registry = std::make_shared<AudioTurnProcessorRegistry>(
        s.engine_settings ? std::optional<engine::AppSettings>(*s.engine_settings) : std::nullopt);
    std::weak_ptr<AudioTurnProcessorRegistry> registry = s.audio_turn_processor_registry;
    s.call_application_service->add_call_release_listener([registry](const std::string& call_id) {
        if (const auto r = registry.lock()) r->release(call_id);
    });
}

// The steps of the application, in the order create_http_app runs them.

void reconcile_and_restore_at_start(HttpApp& app, const std::shared_ptr<AppState>& state) {
    app.on_startup([state] {
        const auto reconciled = state->call_application_service->reconcile_stale_persisted_calls();
        state->startup.reconciled_stale_calls = reconciled.size();
        if (!reconciled.empty()) {
            logger().info("failed " + std::to_string(reconciled.size()) +
                          " stored call(s) left unfinished by an earlier run");
        }
        // Providers may be slow or gone: serving does not wait for them.
        state->startup.sip_restore.start(state->sip_registration_service, state->sip_exchanges);
    });
}

// In this order whatever happened before: the call telephony, which closes the gateway (hanging up
// the calls still running) and the running phone bridges and joins every call thread, then the SIP
// registration runtime, which de-registers the accounts it keeps.
void close_at_stop(HttpApp& app, const std::shared_ptr<AppState>& state) {
    const AppState& s = *state;
    // The restore starts no further account once the stop has begun.
    app.on_shutdown([state] { state->startup.sip_restore.stop(); });
    app.on_shutdown([service = s.call_application_service] { service->close_telephony(); });
    app.on_shutdown([service = s.sip_registration_service] { service->close(); });
}

// Health, the registration page and the static web folder, which must exist. The error answers of
// the call service join before them.
void add_pages(HttpApp& app, const AppState& s, const fs::path& root) {
    add_call_error_answers(app);
    const fs::path web_directory = web_directory_of(root);
    add_health_route(app, HealthInfo{s.email_delivery_mode, s.call_telephony_mode});
    add_register_route(app, web_directory);
    mount_web_directory(app, web_directory);
}

// The routers, in their order; the audio WebSocket joins after the calls.
void add_routers(HttpApp& app, const AppState& s, const CompositionOptions& options,
                 std::shared_ptr<AudioTurnProcessorRegistry> processor_registry) {
    const fs::path& root = options.root;
    const AccessGuards& g = s.guards;
    app.include_router(create_company_registration_router(s.company_registration_service));
    app.include_router(create_auth_router(s.authentication_service, s.auth_account_repository, g.get_current_account));
    app.include_router(create_company_router(s.company_service, g.require_super_administrator,
                                             g.require_company_management, g.require_company_supervision));
    app.include_router(create_sip_provider_router(s.sip_provider_service, g.require_company_management,
                                                  g.require_company_supervision));
    app.include_router(
        create_sip_account_router(s.sip_account_service, s.sip_provider_service, g.require_company_management));
    app.include_router(create_sip_registration_router(s.sip_registration_service, s.sip_account_service,
                                                      g.require_company_management, g.require_company_supervision,
                                                      s.sip_exchanges));
    app.include_router(create_platform_user_router(s.platform_user_service, s.platform_user_management_service,
                                                   g.require_company_management, g.require_company_supervision));
    app.include_router(
        create_invitation_router(s.invitation_service, s.invitation_registration_service, g.get_current_account));
    app.include_router(create_whatsapp_router(s.whatsapp_integration_service, g.require_company_management));
    app.include_router(create_browser_call_router(web_directory_of(root)));
    app.include_router(create_call_router(s.call_application_service, g.require_company_account,
                                          g.require_company_management, g.require_company_supervision));
    app.include_router(create_audio_websocket_router(
        s.audio_connection_registry, s.call_manager, g.get_current_account, g.require_company_account,
        s.call_application_service,
        AudioWebSocketRouterOptions{
            .processor_registry = std::move(processor_registry),
            .turn_workers = options.audio_turn_workers,
            .account_standing = create_account_standing_check(s.auth_account_repository, s.company_repository)}));
}

}  // namespace

void load_backend_environment(const fs::path& root) {
    load_dotenv(root / ".env");
}

fs::path database_path_of(const fs::path& root) {
    return root / "data" / "platform.sqlite3";
}

BackendApplication::BackendApplication(std::shared_ptr<domain::CallManager> call_manager,
                                       std::shared_ptr<CallApplicationService> call_application_service)
    : call_manager_(std::move(call_manager)), call_application_service_(std::move(call_application_service)) {
    if (!call_manager_) throw TypeError("call_manager must be an instance of CallManager.");
    if (!call_application_service_) {
        throw TypeError("call_application_service must be an instance of CallApplicationService.");
    }
    if (call_application_service_->call_manager() != call_manager_) {
        throw ValueError("BackendApplication and CallApplicationService must use the same CallManager instance.");
    }
}

BackendRuntime make_backend_runtime(std::shared_ptr<domain::CallManager> call_manager,
                                    std::shared_ptr<BackendApplication> backend_application,
                                    std::shared_ptr<AppState> state, std::shared_ptr<HttpApp> http_app) {
    if (!backend_application || backend_application->get_call_manager() != call_manager) {
        throw ValueError("BackendRuntime and BackendApplication must use the same CallManager instance.");
    }
    return BackendRuntime{std::move(call_manager), std::move(backend_application), std::move(state),
                          std::move(http_app)};
}

BackendBuilder::BackendBuilder(std::shared_ptr<domain::CallManager> call_manager, CompositionOptions options,
                               std::shared_ptr<const engine::AppSettings> settings)
    : call_manager_(std::move(call_manager)), options_(std::move(options)), settings_(std::move(settings)) {}

BackendApplication BackendBuilder::build() const {
    return BackendApplication(call_manager_, std::make_shared<CallApplicationService>(call_manager_));
}

BackendRuntime BackendBuilder::build_runtime() const {
    auto application = std::make_shared<BackendApplication>(build());
    auto state = create_app_state(*application, options_, settings_);
    auto http_app = create_http_app(state, options_);
    return make_backend_runtime(call_manager_, std::move(application), std::move(state), std::move(http_app));
}

BackendRuntime BackendBuilder::create_runtime(const CompositionOptions& options) {
    load_backend_environment(options.root);
    auto call_manager = std::make_shared<domain::CallManager>();
    std::shared_ptr<const engine::AppSettings> settings;
    try {
        settings = std::make_shared<const engine::AppSettings>(engine::AppSettings::from_environment());
    } catch (const ValueError&) {
        // Without them the REST API, the audio WebSocket and the phone calls run, untranslated.
    }
    return BackendBuilder(std::move(call_manager), options, std::move(settings)).build_runtime();
}

BackendRuntime create_runtime(const CompositionOptions& options) { return BackendBuilder::create_runtime(options); }

std::shared_ptr<AppState> create_app_state(const BackendApplication& backend_application,
                                           const CompositionOptions& options,
                                           std::shared_ptr<const engine::AppSettings> engine_settings) {
    // The environment again, for callers that come here directly: it changes nothing already set.
    load_backend_environment(options.root);
    auto state = std::make_shared<AppState>();
    AppState& s = *state;
    s.database_path = database_path_of(options.root);
    s.engine_settings = std::move(engine_settings);
    s.call_manager = backend_application.get_call_manager();
    s.call_application_service = backend_application.get_call_application_service();
    s.call_store = std::make_shared<SQLiteCallRepository>(s.database_path);
    s.call_application_service->configure_call_repository(s.call_store);
    add_companies(s);
    add_whatsapp_integration(s);
    add_sip_providers_and_accounts(s);
    start_sip_registration(s, options);
    add_call_telephony(s);
    add_employees(s);
    add_invitations(s);
    add_logins(s, options);
    add_sign_ups(s);
    ensure_super_administrator_account(s);
    add_access_guards(s);
    add_audio_connections(s);
    return state;
}

std::shared_ptr<HttpApp> create_http_app(std::shared_ptr<AppState> state, const CompositionOptions& options,
                                         std::shared_ptr<AudioTurnProcessorRegistry> processor_registry) {
    auto app = std::make_shared<HttpApp>();
    reconcile_and_restore_at_start(*app, state);
    close_at_stop(*app, state);
    add_pages(*app, *state, options.root);
    add_routers(*app, *state, options,
                processor_registry ? std::move(processor_registry) : state->audio_turn_processor_registry);
    return app;
}

}  // namespace quorvel::backend
