#include "backend/app/backend_runtime.hpp"

#include <string>
#include <utility>

#include "application/auth/authentication_service.hpp"
#include "application/companies/company_service.hpp"
#include "application/company_registration/company_registration_service.hpp"
#include "application/platform_users/platform_user_management_service.hpp"
#include "application/platform_users/platform_user_service.hpp"
#include "application/sip/sip_account_service.hpp"
#include "application/sip/sip_provider_service.hpp"
#include "application/invitations/invitation_registration_service.hpp"
#include "application/invitations/invitation_service.hpp"
#include "application/sip/sip_registration_service.hpp"
#include "application/whatsapp/whatsapp_integration_service.hpp"
#include "backend/api/access_guards.hpp"
#include "backend/api/auth_router.hpp"
#include "backend/api/company_routes.hpp"
#include "backend/api/invitation_routes.hpp"
#include "backend/api/platform_user_routes.hpp"
#include "backend/api/sip_account_routes.hpp"
#include "backend/api/sip_provider_routes.hpp"
#include "backend/api/sip_registration_routes.hpp"
#include "backend/api/whatsapp_routes.hpp"
#include "backend/app/super_administrator.hpp"
#include "backend/app/telephony_settings.hpp"
#include "backend/calls/stale_call_reconciliation.hpp"
#include "backend/http/core_routes.hpp"
#include "backend/security/bounded_password_service.hpp"
#include "backend/security/secret_encryption_service.hpp"
#include "backend/security/token_service.hpp"
#include "common/env.hpp"
#include "common/logger.hpp"
#include "infrastructure/auth/sqlite_auth_account_repository.hpp"
#include "infrastructure/call/sqlite_call_repository.hpp"
#include "infrastructure/companies/sqlite_company_repository.hpp"
#include "infrastructure/company_registration/sqlite_company_registration_unit_of_work.hpp"
#include "infrastructure/email/email_delivery.hpp"
#include "infrastructure/invitations/sqlite_invitation_registration_unit_of_work.hpp"
#include "infrastructure/invitations/sqlite_invitation_repository.hpp"
#include "infrastructure/platform_users/sqlite_platform_user_management_unit_of_work.hpp"
#include "infrastructure/platform_users/sqlite_platform_user_repository.hpp"
#include "infrastructure/sip/managed_sip_registration_gateway.hpp"
#include "infrastructure/sip/sqlite_sip_account_repository.hpp"
#include "infrastructure/sip/sqlite_sip_provider_repository.hpp"
#include "infrastructure/whatsapp/sqlite_whatsapp_integration_repository.hpp"

namespace quorvel::backend {

namespace fs = std::filesystem;

namespace {

const Logger& logger() {
    static const Logger instance("[server]");
    return instance;
}

}  // namespace

void load_backend_environment(const fs::path& root) { load_dotenv(root / ".env"); }

fs::path database_path_of(const fs::path& root) { return root / "data" / "platform.sqlite3"; }

BackendRuntime create_runtime(const CompositionOptions& options) {
    load_backend_environment(options.root);
    auto call_manager = std::make_shared<domain::CallManager>();
    // The engine settings (OPENAI_API_KEY and the speech pipeline) join here with the audio
    // WebSocket; without them the REST API runs on its own.
    auto http_app = create_http_app(call_manager, options);
    return BackendRuntime{std::move(call_manager), std::move(http_app)};
}

std::shared_ptr<HttpApp> create_http_app(std::shared_ptr<domain::CallManager> call_manager,
                                         const CompositionOptions& options) {
    using namespace infrastructure;
    using namespace application;

    // 1. The environment again: it changes nothing already set.
    load_backend_environment(options.root);
    const fs::path database_path = database_path_of(options.root);

    // 3. The call store. The call application service takes it over once it joins the composition.
    auto call_store = std::make_shared<SQLiteCallRepository>(database_path);

    // 5. Companies.
    auto company_repository = std::make_shared<SQLiteCompanyRepository>(database_path);
    auto company_service = std::make_shared<CompanyService>(company_repository);

    // 6. The WhatsApp integration record.
    auto whatsapp_integration_repository = std::make_shared<SQLiteWhatsAppIntegrationRepository>(database_path);
    auto whatsapp_integration_service = std::make_shared<WhatsAppIntegrationService>(whatsapp_integration_repository);

    // 7-8. SIP providers and accounts; the secret key is the first setting checked.
    auto sip_provider_repository = std::make_shared<SQLiteSipProviderRepository>(database_path);
    auto sip_provider_service = std::make_shared<SipProviderService>(sip_provider_repository, company_repository);
    auto sip_account_repository = std::make_shared<SQLiteSipAccountRepository>(database_path);
    auto secret_encryption_service =
        std::make_shared<const SecretEncryptionService>(SecretEncryptionService::from_environment());
    auto sip_account_service = std::make_shared<SipAccountService>(sip_account_repository, sip_provider_repository,
                                                                   company_repository, secret_encryption_service);

    // 9. The managed SIP registration runtime: its maintenance thread starts now, and a failure of
    // any later step closes it again as the runtime is released.
    std::shared_ptr<ManagedSipRegistrationGateway> sip_registration_gateway =
        ManagedSipRegistrationGateway::from_environment();
    auto sip_registration_service =
        std::make_shared<SipRegistrationService>(sip_account_service, sip_provider_service, sip_registration_gateway);

    // 10-11. The call telephony gateway of the chosen mode, and the media addresses of calls. The call
    // service takes both over (with the SIP services) once it joins the composition.
    const auto telephony = CallTelephonySettings::from_environment();
    std::shared_ptr<application::CallTelephonyGateway> call_telephony_gateway = telephony.create_gateway();
    const auto call_media = CallMediaSettings::from_environment();

    // 12-13. Employees and invitations.
    auto platform_user_repository = std::make_shared<SQLitePlatformUserRepository>(database_path);
    auto platform_user_service = std::make_shared<PlatformUserService>(platform_user_repository, company_repository);
    auto invitation_repository = std::make_shared<SQLiteInvitationRepository>(database_path);

    // 14-15. E-mail delivery, and invitations with the registration address their e-mails carry.
    const EmailDeliveryMode email_mode = email_delivery_mode_from_environment();
    const std::string email_delivery_mode(to_string(email_mode));
    std::shared_ptr<EmailService> email_service = create_email_service(email_mode);
    const std::string registration_base_url = invitation_registration_url_from_environment();
    auto invitation_service = std::make_shared<InvitationService>(invitation_repository, company_repository,
                                                                  email_service, registration_base_url);

    // 16. Logins and access tokens.
    auto auth_account_repository = std::make_shared<SQLiteAuthAccountRepository>(database_path);
    auto password_service = std::make_shared<BoundedPasswordService>(
        std::make_shared<const PasswordService>(options.password_hashing),
        options.max_concurrent_password_hashes ? options.max_concurrent_password_hashes
                                               : BoundedPasswordService::default_limit());
    auto token_service = std::make_shared<TokenService>(TokenService::from_environment());
    auto authentication_service =
        std::make_shared<AuthenticationService>(auth_account_repository, password_service, token_service);

    // 17-19. Employee management, company sign-up, sign-up by invitation.
    auto platform_user_management_unit_of_work = std::make_shared<SQLitePlatformUserManagementUnitOfWork>(database_path);
    auto platform_user_management_service = std::make_shared<PlatformUserManagementService>(
        platform_user_repository, auth_account_repository, company_repository, platform_user_management_unit_of_work);
    auto company_registration_unit_of_work = std::make_shared<SQLiteCompanyRegistrationUnitOfWork>(database_path);
    auto company_registration_service =
        std::make_shared<CompanyRegistrationService>(company_registration_unit_of_work, password_service, token_service);
    auto invitation_registration_unit_of_work = std::make_shared<SQLiteInvitationRegistrationUnitOfWork>(database_path);
    auto invitation_registration_service = std::make_shared<InvitationRegistrationService>(
        invitation_service, platform_user_service, authentication_service, invitation_registration_unit_of_work);

    // 20. The super administrator, at every start.
    if (ensure_super_administrator(*authentication_service, *auth_account_repository,
                                   SuperAdministratorSettings::from_environment())) {
        logger().info("super administrator account created");
    }

    // 21. The access guards.
    const AccessGuards guards =
        AccessGuards::from(create_current_account_dependency(auth_account_repository, token_service));

    // 22. The application, its shared state, start and stop.
    auto app = std::make_shared<HttpApp>();
    AppState& state = app->state();
    state.set("call_manager", call_manager);
    state.set("company_repository", company_repository);
    state.set("company_service", company_service);
    state.set("whatsapp_integration_repository", whatsapp_integration_repository);
    state.set("whatsapp_integration_service", whatsapp_integration_service);
    state.set("sip_provider_repository", sip_provider_repository);
    state.set("sip_provider_service", sip_provider_service);
    state.set("sip_account_repository", sip_account_repository);
    state.set("secret_encryption_service", secret_encryption_service);
    state.set("sip_account_service", sip_account_service);
    state.set("sip_registration_gateway", sip_registration_gateway);
    state.set("sip_registration_service", sip_registration_service);
    state.set("call_telephony_mode", telephony.mode);
    state.set("call_telephony_gateway", call_telephony_gateway);
    state.set("call_media_settings", call_media);
    state.set("platform_user_repository", platform_user_repository);
    state.set("platform_user_service", platform_user_service);
    state.set("platform_user_management_unit_of_work", platform_user_management_unit_of_work);
    state.set("platform_user_management_service", platform_user_management_service);
    state.set("invitation_repository", invitation_repository);
    state.set("invitation_service", invitation_service);
    state.set("email_service", email_service);
    state.set("email_delivery_mode", email_delivery_mode);
    state.set("invitation_registration_unit_of_work", invitation_registration_unit_of_work);
    state.set("invitation_registration_service", invitation_registration_service);
    state.set("company_registration_unit_of_work", company_registration_unit_of_work);
    state.set("company_registration_service", company_registration_service);
    state.set("auth_account_repository", auth_account_repository);
    state.set("password_service", password_service);
    state.set("token_service", token_service);
    state.set("authentication_service", authentication_service);
    state.set("get_current_account", guards.get_current_account);
    state.set("require_super_administrator", guards.require_super_administrator);
    state.set("require_company_account", guards.require_company_account);
    state.set("require_company_management", guards.require_company_management);
    state.set("require_company_supervision", guards.require_company_supervision);
    state.set("database_path", database_path);
    state.set("call_store", call_store);

    app->on_startup([app_state = &app->state(), call_store, call_manager, sip_registration_service] {
        const auto reconciled = reconcile_stale_persisted_calls(*call_store, *call_manager);
        app_state->set("reconciled_stale_calls", reconciled.size());
        if (!reconciled.empty()) {
            logger().info("failed " + std::to_string(reconciled.size()) +
                          " stored call(s) left unfinished by an earlier run");
        }
        const auto restored = sip_registration_service->restore_desired_registrations();
        app_state->set("sip_restore", Json{{"restored", restored.started}, {"failed", restored.failed}});
        if (restored.started || restored.failed) {
            logger().info("SIP registrations restored: " + std::to_string(restored.started) + ", failed: " +
                          std::to_string(restored.failed));
        }
    });
    // At stop, in this order whatever happened before: the call telephony gateway, which hangs up the
    // calls still running, then the SIP registration runtime, which de-registers the accounts it keeps.
    app->on_shutdown([call_telephony_gateway] { call_telephony_gateway->close(); });
    app->on_shutdown([sip_registration_service] { sip_registration_service->close(); });

    // 23. The error answers of the call service join with it; then health and the registration page.
    const fs::path web_directory = web_directory_of(options.root);
    add_health_route(*app, HealthInfo{email_delivery_mode, telephony.mode});
    add_register_route(*app, web_directory);

    // 24. The static web folder must exist.
    mount_web_directory(*app, web_directory);

    // 25. The routers, in their order; the others (calls, the audio
    // WebSocket) take their places between these as they join.
    app->include_router(create_company_registration_router(company_registration_service));
    app->include_router(create_auth_router(authentication_service, auth_account_repository, guards.get_current_account));
    app->include_router(create_company_router(company_service, guards.require_super_administrator,
                                              guards.require_company_management, guards.require_company_supervision));
    app->include_router(create_sip_provider_router(sip_provider_service, guards.require_company_management,
                                                   guards.require_company_supervision));
    app->include_router(
        create_sip_account_router(sip_account_service, sip_provider_service, guards.require_company_management));
    app->include_router(create_sip_registration_router(sip_registration_service, sip_account_service,
                                                       guards.require_company_management,
                                                       guards.require_company_supervision));
    app->include_router(create_platform_user_router(platform_user_service, platform_user_management_service,
                                                    guards.require_company_management,
                                                    guards.require_company_supervision));
    app->include_router(
        create_invitation_router(invitation_service, invitation_registration_service, guards.get_current_account));
    app->include_router(create_whatsapp_router(whatsapp_integration_service, guards.require_company_management));
    return app;
}

}  // namespace quorvel::backend
