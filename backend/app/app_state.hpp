#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include "application/auth/authentication_service.hpp"
#include "application/call/call_telephony_gateway.hpp"
#include "application/companies/company_service.hpp"
#include "application/company_registration/company_registration_service.hpp"
#include "application/email/email_service.hpp"
#include "application/invitations/invitation_registration_service.hpp"
#include "application/invitations/invitation_service.hpp"
#include "application/platform_users/platform_user_management_service.hpp"
#include "application/platform_users/platform_user_service.hpp"
#include "application/sip/sip_account_service.hpp"
#include "application/sip/sip_provider_service.hpp"
#include "application/sip/sip_registration_service.hpp"
#include "application/whatsapp/whatsapp_integration_service.hpp"
#include "backend/api/access_guards.hpp"
#include "backend/api/sip_exchange_limits.hpp"
#include "backend/app/sip_restore.hpp"
#include "backend/app/telephony_settings.hpp"
#include "backend/calls/call_application_service.hpp"
#include "backend/calls/phone_bridge.hpp"
#include "backend/realtime/audio_connection_registry.hpp"
#include "backend/realtime/audio_turn_processing.hpp"
#include "backend/security/bounded_password_service.hpp"
#include "backend/security/secret_encryption_service.hpp"
#include "backend/security/token_service.hpp"
#include "domain/call/call_manager.hpp"
#include "engine/settings/app_settings.hpp"
#include "infrastructure/auth/sqlite_auth_account_repository.hpp"
#include "infrastructure/call/sqlite_call_repository.hpp"
#include "infrastructure/companies/sqlite_company_repository.hpp"
#include "infrastructure/company_registration/sqlite_company_registration_unit_of_work.hpp"
#include "infrastructure/invitations/sqlite_invitation_registration_unit_of_work.hpp"
#include "infrastructure/invitations/sqlite_invitation_repository.hpp"
#include "infrastructure/platform_users/sqlite_platform_user_management_unit_of_work.hpp"
#include "infrastructure/platform_users/sqlite_platform_user_repository.hpp"
#include "infrastructure/sip/managed_sip_registration_gateway.hpp"
#include "infrastructure/sip/sqlite_sip_account_repository.hpp"
#include "infrastructure/sip/sqlite_sip_provider_repository.hpp"
#include "infrastructure/whatsapp/sqlite_whatsapp_integration_repository.hpp"

namespace quorvel::backend {

// What the application's start step found. The reconciliation is written once, by that step, before
// the first request is served; the SIP restore runs on while the server serves.
struct StartupReport {
    // Stored calls an earlier run left unfinished, now failed.
    std::size_t reconciled_stale_calls = 0;
    SipRestoreInBackground sip_restore;
};

// Every component the composition built, for the routes, the start and stop steps and the hosting
// process. Filled completely before the server starts; from then on only the start report changes.
struct AppState {
    std::filesystem::path database_path;
    // Null when the engine settings could not be read (no OPENAI_API_KEY, say).
    std::shared_ptr<const engine::AppSettings> engine_settings;

    std::shared_ptr<domain::CallManager> call_manager;
    // Calls live in the manager and are kept as history in the store, both through the service.
    std::shared_ptr<CallApplicationService> call_application_service;
    std::shared_ptr<infrastructure::SQLiteCallRepository> call_store;

    std::shared_ptr<infrastructure::SQLiteCompanyRepository> company_repository;
    std::shared_ptr<application::CompanyService> company_service;

    std::shared_ptr<infrastructure::SQLiteWhatsAppIntegrationRepository> whatsapp_integration_repository;
    std::shared_ptr<application::WhatsAppIntegrationService> whatsapp_integration_service;

    std::shared_ptr<infrastructure::SQLiteSipProviderRepository> sip_provider_repository;
    std::shared_ptr<application::SipProviderService> sip_provider_service;
    std::shared_ptr<infrastructure::SQLiteSipAccountRepository> sip_account_repository;
    std::shared_ptr<const SecretEncryptionService> secret_encryption_service;
    std::shared_ptr<application::SipAccountService> sip_account_service;
    std::shared_ptr<infrastructure::ManagedSipRegistrationGateway> sip_registration_gateway;
    std::shared_ptr<application::SipRegistrationService> sip_registration_service;
    // Where the requests that talk to a provider and the restore at the start run their exchanges.
    std::shared_ptr<SipExchangeLimits> sip_exchanges;

    std::string call_telephony_mode;  // "sip" or "simulated"
    std::shared_ptr<application::CallTelephonyGateway> call_telephony_gateway;
    CallMediaSettings call_media_settings;
    // Builds the live interpretation of each answered phone call; empty while the server has none,
    // and its calls then run without translation.
    PhoneBridgeFactory phone_bridge_factory;

    std::shared_ptr<infrastructure::SQLitePlatformUserRepository> platform_user_repository;
    std::shared_ptr<application::PlatformUserService> platform_user_service;

    std::string email_delivery_mode;  // "console" or "smtp"
    std::shared_ptr<application::EmailService> email_service;
    std::shared_ptr<infrastructure::SQLiteInvitationRepository> invitation_repository;
    std::shared_ptr<application::InvitationService> invitation_service;

    std::shared_ptr<infrastructure::SQLiteAuthAccountRepository> auth_account_repository;
    std::shared_ptr<BoundedPasswordService> password_service;
    std::shared_ptr<TokenService> token_service;
    std::shared_ptr<application::AuthenticationService> authentication_service;

    std::shared_ptr<infrastructure::SQLitePlatformUserManagementUnitOfWork> platform_user_management_unit_of_work;
    std::shared_ptr<application::PlatformUserManagementService> platform_user_management_service;
    std::shared_ptr<infrastructure::SQLiteCompanyRegistrationUnitOfWork> company_registration_unit_of_work;
    std::shared_ptr<application::CompanyRegistrationService> company_registration_service;
    std::shared_ptr<infrastructure::SQLiteInvitationRegistrationUnitOfWork> invitation_registration_unit_of_work;
    std::shared_ptr<application::InvitationRegistrationService> invitation_registration_service;

    AccessGuards guards;

    // The open audio WebSockets of call participants, shared by everything that speaks to them.
    std::shared_ptr<AudioConnectionRegistry> audio_connection_registry;
    // One classic turn processor per call, over the engine settings (none without them); a call's
    // processor is let go once the call service says the call has finished or left the registry.
    std::shared_ptr<AudioTurnProcessorRegistry> audio_turn_processor_registry;

    StartupReport startup;
};

}  // namespace quorvel::backend
