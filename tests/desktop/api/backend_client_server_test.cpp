// The REST client against the real server: every operation reads the server's real answers, and the
// server's real refusals give the client's texts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "desktop/api/backend_client.hpp"
#include "tests/desktop/api/api_expectations.hpp"
#include "tests/desktop/server_tenants.hpp"
#include "tests/support/eventually.hpp"

using namespace quorvel;
using namespace quorvel::desktop;
using namespace quorvel::testing;

namespace {

// Expected texts for 401 and 403. These two statuses are matched against fixed Russian sentences,
// while 404 and 409 are matched against English texts naming the actual conflict or id. A change
// of wording on either side therefore fails the tests below.
constexpr const char* UNAUTHORIZED = "Сессия недействительна или истекла. Выполните вход повторно.";
constexpr const char* FORBIDDEN = "У текущей учётной записи нет доступа к этой операции.";

}  // namespace

// One server is started per test suite, so the tests share it and find whatever earlier ones
// stored. Each test that needs a company signs one up under a label of its own; counts inside that
// company can be exact, while server-wide counts can only be lower bounds.
class RestClientAgainstServer : public DesktopServerSuite {
protected:
    // Static hooks run once around the whole suite, not around each test. The derived fixture at
    // the end inherits both, so its suite starts and stops a server in the same way.
    static void SetUpTestSuite() { start_server(); }
    static void TearDownTestSuite() { stop_server(); }
};

TEST_F(RestClientAgainstServer, HealthOfTheRunningServer) {
    const BackendHealth health = client().check_health();
    EXPECT_TRUE(health.is_online);
    EXPECT_EQ(health.status, "Online");
    EXPECT_EQ(health.service, "Quorvel Platform Backend");
    EXPECT_EQ(health.version, "2.0.0-dev");
    EXPECT_EQ(health.base_url, base_url());
    // Only the presence of a measured time is checked, because its value differs from run to run.
    ASSERT_TRUE(health.response_time_ms);
}

TEST_F(RestClientAgainstServer, CompaniesListedCreatedUpdatedAndArchived) {
    const BackendClient root = client(super_admin_token());
    const SeededTenant tenant = sign_up("companies");
    EXPECT_EQ(tenant.registration.company.license_type, CompanyLicenseType::TRIAL);
    EXPECT_EQ(tenant.registration.role, PlatformUserRole::COMPANY_ADMINISTRATOR);
    EXPECT_EQ(tenant.registration.account_email, tenant.admin_email);

    // The address is sent with capitals and must come back in lower case, while the legal name
    // must come back exactly as sent.
    const CompanyDto created = root.create_company(
        CreateCompanyData{"Globex", "Sales@Globex.test", "Globex Ltd.", CompanyLicenseType::ANNUAL});
    EXPECT_EQ(created.email, "sales@globex.test");
    EXPECT_EQ(created.status, CompanyStatus::ACTIVE);
    EXPECT_EQ(created.legal_name, "Globex Ltd.");

    // At least two companies exist by now, the signed-up one and Globex. Other tests may have
    // added more to the shared server, hence the lower bound; total must still match the number of
    // items delivered.
    const CompanyList all = root.list_companies();
    EXPECT_GE(all.total, 2);
    EXPECT_EQ(all.total, static_cast<long long>(all.items.size()));
    // Holds only because no company is created between create_company and this listing.
    EXPECT_EQ(all.items.front().company_id, created.company_id);  // newest first

    // The same call with a company administrator's token is narrowed to that administrator's own
    // company. ASSERT stops the test before items[0] is read from an empty list.
    const CompanyList own = client(tenant.admin_token()).list_companies();
    ASSERT_EQ(own.items.size(), 1u);
    EXPECT_EQ(own.items[0].company_id, tenant.company_id());

    // An update carries the whole set of fields, and nullopt clears rather than keeps: "Globex
    // Ltd." is gone afterwards. The status goes through the same request.
    const CompanyDto updated = root.update_company(
        created.company_id, UpdateCompanyData{"Globex Two", "sales@globex.test", std::nullopt,
                                              CompanyLicenseType::ENTERPRISE, CompanyStatus::SUSPENDED});
    EXPECT_EQ(updated.name, "Globex Two");
    EXPECT_FALSE(updated.legal_name);
    EXPECT_EQ(updated.status, CompanyStatus::SUSPENDED);
    // Read again through a separate request, which shows that the licence was stored and not
    // merely echoed in the update's answer.
    EXPECT_EQ(root.get_company(created.company_id).license_type, CompanyLicenseType::ENTERPRISE);
    EXPECT_EQ(root.archive_company(created.company_id).status, CompanyStatus::ARCHIVED);

    // The server's refusals.
    expect_api_error([&] { root.create_company(CreateCompanyData{"Again", "sales@globex.test", std::nullopt,
                                                                 CompanyLicenseType::TRIAL}); },
                     "A company with this email already exists.", 409);
    // The id is drawn first because the expected text has to contain it.
    const Uuid unknown = Uuid::random_v4();
    expect_api_error([&] { root.get_company(unknown); }, "Company " + unknown.to_string() + " was not found.", 404);
    // The data is valid here, so the refusal is due to the caller's role. A token the server
    // cannot accept gives 401 instead, as the next check shows.
    expect_api_error([&] { client(tenant.admin_token()).create_company(CreateCompanyData{"Mine", "m@m.test",
                                                                                         std::nullopt,
                                                                                         CompanyLicenseType::TRIAL}); },
                     FORBIDDEN, 403);
    expect_api_error([&] { client("not-a-token").list_companies(); }, UNAUTHORIZED, 401);
    // Only the start of the message is fixed, so this is checked by hand rather than with
    // expect_api_error. ADD_FAILURE is reached only when nothing was thrown.
    try {
        root.create_company(CreateCompanyData{"Bad mail", "no-address", std::nullopt, CompanyLicenseType::TRIAL});
        ADD_FAILURE() << "an invalid e-mail was accepted";
    } catch (const BackendApiError& e) {
        EXPECT_EQ(e.status_code(), 422);
        // rfind with position 0 can match only at the very start, so 0 means "begins with": the
        // client puts the name of the rejected field before the reason.
        EXPECT_EQ(std::string(e.what()).rfind("email: ", 0), 0u) << e.what();
    }
    // Even for their own company, an administrator may not send this update, which asks for a
    // lifetime licence.
    expect_api_error([&] { client(tenant.admin_token()).update_company(
                               tenant.company_id(), UpdateCompanyData{"Company companies", "office@companies.test",
                                                                      std::nullopt, CompanyLicenseType::LIFETIME,
                                                                      CompanyStatus::ACTIVE}); },
                     FORBIDDEN, 403);
}

TEST_F(RestClientAgainstServer, CompanySignUpRefusalsKeepTheServersDetail) {
    // The first sign-up must succeed; its result is dropped because it is needed only to occupy
    // the address that the second one collides with.
    sign_up("twice");
    expect_api_error([&] { sign_up("twice"); }, "A company with this email already exists.", 409);
}

TEST_F(RestClientAgainstServer, EmployeesListedUpdatedAndArchived) {
    const SeededTenant tenant = sign_up("staff");
    // The order of hiring matters: otto comes last and is therefore expected at the front of the
    // list below.
    const SeededEmployee supervisor = hire(tenant, "sue", PlatformUserRole::SUPERVISOR);
    const SeededEmployee op = hire(tenant, "otto", PlatformUserRole::OPERATOR);
    const BackendClient admin = client(tenant.admin_token());

    // Three people: the administrator created by the sign-up, sue and otto.
    const PlatformUserList staff = admin.list_platform_users(tenant.company_id());
    EXPECT_EQ(staff.total, 3);
    EXPECT_EQ(staff.items.front().user_id, op.platform_user_id);
    EXPECT_EQ(client(super_admin_token()).list_platform_users(tenant.company_id()).total, 3);
    // No company id is passed, yet the supervisor gets the same three people, so the token alone
    // is enough to select the company.
    EXPECT_EQ(client(supervisor.token).list_platform_users().total, 3);

    // A supervisor may list the staff but not archive anyone. The refusal must leave otto
    // untouched, as the administrator archives him further down.
    expect_api_error([&] { client(supervisor.token).archive_platform_user(op.platform_user_id); }, FORBIDDEN, 403);

    // Outer blanks are removed from the name. The same request turns the supervisor into an
    // operator, and the last check of this test depends on that change of role.
    const PlatformUserDto renamed = admin.update_platform_user(
        supervisor.platform_user_id, UpdatePlatformUserData{tenant.company_id(), "  Sue Renamed ", supervisor.email,
                                                            PlatformUserRole::OPERATOR, PlatformUserStatus::ACTIVE});
    EXPECT_EQ(renamed.name, "Sue Renamed");
    EXPECT_EQ(renamed.role, PlatformUserRole::OPERATOR);
    EXPECT_EQ(admin.archive_platform_user(op.platform_user_id).status, PlatformUserStatus::ARCHIVED);

    // A company administrator cannot raise somebody else to company administrator, although the
    // demotion above was allowed.
    expect_api_error([&] { admin.update_platform_user(
                               supervisor.platform_user_id,
                               UpdatePlatformUserData{tenant.company_id(), "Sue", supervisor.email,
                                                      PlatformUserRole::COMPANY_ADMINISTRATOR,
                                                      PlatformUserStatus::ACTIVE}); },
                     FORBIDDEN, 403);
    const Uuid unknown = Uuid::random_v4();
    expect_api_error([&] { admin.archive_platform_user(unknown); },
                     "Platform user " + unknown.to_string() + " was not found.", 404);
    // The token names the role the supervisor had; the server refuses it from now on.
    expect_api_error([&] { client(supervisor.token).list_platform_users(); }, UNAUTHORIZED, 401);
}

TEST_F(RestClientAgainstServer, WhatsAppIntegrationOfACompany) {
    const SeededTenant tenant = sign_up("whatsapp");
    const BackendClient admin = client(tenant.admin_token());
    // A company without an integration gets an ordinary answer with an empty optional, not a 404.
    const WhatsAppIntegrationState none = admin.get_whatsapp_integration(tenant.company_id());
    EXPECT_FALSE(none.connected);
    EXPECT_FALSE(none.integration);

    // Creating the record does not connect anything: it stays PENDING, without a phone number and
    // not ready for calls. The ASSERT guards the dereferences that follow.
    const WhatsAppIntegrationState created = admin.create_whatsapp_integration(tenant.company_id());
    EXPECT_FALSE(created.connected);
    ASSERT_TRUE(created.integration);
    EXPECT_EQ(created.integration->provider, WhatsAppProvider::META_DIRECT);
    EXPECT_EQ(created.integration->status, WhatsAppIntegrationStatus::PENDING);
    EXPECT_FALSE(created.integration->phone_number);
    EXPECT_FALSE(created.integration->is_ready_for_calls);
    EXPECT_EQ(admin.get_whatsapp_integration(tenant.company_id()).integration->integration_id,
              created.integration->integration_id);

    expect_api_error([&] { admin.create_whatsapp_integration(tenant.company_id()); },
                     "Company already has a WhatsApp integration.", 409);
    const SeededEmployee op = hire(tenant, "wanda", PlatformUserRole::OPERATOR);
    // For an operator even reading the integration is forbidden, not just creating it.
    expect_api_error([&] { client(op.token).get_whatsapp_integration(tenant.company_id()); }, FORBIDDEN, 403);
}

TEST_F(RestClientAgainstServer, SipProvidersAndAccountsWithoutARegistrar) {
    const SeededTenant tenant = sign_up("sipcfg");
    const BackendClient admin = client(tenant.admin_token());
    // The server normalises what it is given: the double blank in the name shrinks to one and the
    // host becomes lower case. TLS gives the sips scheme, so host and port 5061 form
    // "sips:sip.example.test:5061".
    const SipProviderDto provider = admin.create_sip_provider(
        CreateSipProviderData{tenant.company_id(), "Main  Trunk", "SIP.Example.test", 5061, SipTransport::TLS});
    EXPECT_EQ(provider.name, "Main Trunk");
    EXPECT_EQ(provider.host, "sip.example.test");
    EXPECT_EQ(provider.sip_uri, "sips:sip.example.test:5061");
    EXPECT_FALSE(provider.registration_transport);
    EXPECT_TRUE(provider.registration_required);
    EXPECT_TRUE(provider.is_available);

    // Signalling moves to UDP on port 5060 while registration gets TCP as a transport of its own,
    // which was empty until now. Outer blanks around the proxy are dropped.
    const SipProviderDto changed = admin.update_sip_provider(
        provider.provider_id, UpdateSipProviderData{"Main Trunk", "sip.example.test", 5060, SipTransport::UDP,
                                                    SipTransport::TCP, std::nullopt, " proxy.example.test ", "example",
                                                    false, SipProviderStatus::ACTIVE});
    EXPECT_EQ(changed.registration_transport, SipTransport::TCP);
    EXPECT_EQ(changed.outbound_proxy, "proxy.example.test");
    EXPECT_EQ(changed.realm, "example");
    EXPECT_FALSE(changed.registration_required);
    EXPECT_EQ(admin.list_sip_providers(tenant.company_id()).items.at(0).provider_id, provider.provider_id);

    const std::string secret = "Line-Secret-77";
    const SipAccountDto account = admin.create_sip_account(
        provider.provider_id, CreateSipAccountData{"Line 1", "line1", secret, std::nullopt, "line1-from"});
    // The account reports only that a secret exists.
    EXPECT_TRUE(account.has_secret);
    EXPECT_FALSE(account.auto_connect);
    EXPECT_EQ(account.from_user, "line1-from");
    EXPECT_EQ(admin.list_sip_accounts(provider.provider_id).total, 1);
    // The final false switches registration off for the account. The refusal of
    // register_sip_account_runtime below rests on it.
    const SipAccountDto updated = admin.update_sip_account(
        account.account_id, UpdateSipAccountData{"Line One", "line1", "auth1", std::nullopt, "+421900000001", false});
    EXPECT_EQ(updated.name, "Line One");
    EXPECT_EQ(updated.auth_username, "auth1");
    EXPECT_FALSE(updated.registration_enabled);
    // Only the id is compared, so this shows that a secret with outer blanks is accepted, not in
    // which form it is kept.
    EXPECT_EQ(admin.change_sip_account_secret(account.account_id, " padded secret ").account_id, account.account_id);

    // Suspending is reversible. The account is active again before the registration attempt, so
    // the 409 there comes from the disabled registration and not from the status.
    EXPECT_EQ(admin.suspend_sip_account(account.account_id).status, SipAccountStatus::SUSPENDED);
    EXPECT_EQ(admin.activate_sip_account(account.account_id).status, SipAccountStatus::ACTIVE);
    const SipRegistrationDto fresh = admin.get_sip_registration(account.account_id);
    EXPECT_EQ(fresh.state, SipRegistrationState::OFFLINE);
    // This is an optional bool, so EXPECT_FALSE means that no test has been run yet, not that one
    // failed. Compare the registration test further down, which checks presence and value
    // separately.
    EXPECT_FALSE(fresh.last_test_succeeded);
    expect_api_error([&] { admin.register_sip_account_runtime(account.account_id); },
                     "SIP registration is disabled for this account.", 409);
    EXPECT_EQ(admin.archive_sip_account(account.account_id).status, SipAccountStatus::ARCHIVED);

    // A suspended provider takes no new accounts. It is activated again straight after that check.
    EXPECT_EQ(admin.suspend_sip_provider(provider.provider_id).status, SipProviderStatus::SUSPENDED);
    expect_api_error([&] { admin.create_sip_account(provider.provider_id, CreateSipAccountData{"Line 2", "line2", "s"}); },
                     "Only an active SIP provider can manage SIP accounts.", 409);
    EXPECT_EQ(admin.activate_sip_provider(provider.provider_id).status, SipProviderStatus::ACTIVE);
    // Names are compared without regard to case: "main trunk" collides with the existing "Main
    // Trunk".
    expect_api_error([&] { admin.create_sip_provider(CreateSipProviderData{tenant.company_id(), "main trunk", "h", 5060,
                                                                           SipTransport::UDP}); },
                     "A SIP provider with this name already exists for the company.", 409);
    try {
        admin.create_sip_provider(CreateSipProviderData{tenant.company_id(), "Other", "h", 70000, SipTransport::UDP});
        ADD_FAILURE() << "a port beyond 65535 was accepted";
    } catch (const BackendApiError& e) {
        EXPECT_EQ(e.status_code(), 422);
        // As with the e-mail above, the message must begin with the rejected field, here "port: ".
        EXPECT_EQ(std::string(e.what()).rfind("port: ", 0), 0u) << e.what();
    }
    EXPECT_EQ(admin.archive_sip_provider(provider.provider_id).status, SipProviderStatus::ARCHIVED);
    const SeededEmployee supervisor = hire(tenant, "sam", PlatformUserRole::SUPERVISOR);
    expect_api_error([&] { client(supervisor.token).list_sip_accounts(provider.provider_id); }, FORBIDDEN, 403);
    const Uuid unknown = Uuid::random_v4();
    expect_api_error([&] { admin.get_sip_registration(unknown); },
                     "SIP account " + unknown.to_string() + " was not found.", 404);
}

TEST_F(RestClientAgainstServer, OneClientServesTheCallingThreadAndPoolThreadsAtOnce) {
    const SeededTenant tenant = sign_up("threads");
    // One const client is shared by reference between five threads, with no locking on the side of
    // the test.
    const BackendClient admin = client(tenant.admin_token());
    // The threads only count their successes and the expectation is checked once at the end. The
    // counter is atomic because all five threads increment it.
    std::atomic<int> succeeded{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < 4; ++t) {
        pool.emplace_back([&] {
            for (int i = 0; i < 5; ++i) {
                if (admin.get_company(tenant.company_id()).company_id == tenant.company_id()) ++succeeded;
            }
        });
    }
    for (int i = 0; i < 5; ++i) {
        // Exactly one user, because nobody has been hired into this company.
        if (admin.list_platform_users().total == 1) ++succeeded;
    }
    // The threads hold references to locals of this test, so they must end before those go out of
    // scope, and before the counter is read.
    for (auto& thread : pool) thread.join();
    // Four threads with five reads each make 20, plus five listings on the calling thread: 25.
    EXPECT_EQ(succeeded.load(), 25);
}

// SIP registration and calls need a registered account, so a real registrar.
class RegisteredLineAgainstServer : public RestClientAgainstServer {
protected:
    // Runs before each test, so each gets its own registrar, company and line. The order is
    // forced: the provider needs the registrar's port, the client needs the administrator's token,
    // and the account needs the provider's id. GTEST_SKIP leaves this function at once and the
    // test body is not run, so the empty pointers are never used.
    void SetUp() override {
        if (!registrar_available()) GTEST_SKIP() << "kamailio is not installed";
        KamailioRegistrar::Options options;
        options.subscribers = {{"alice", SIP_SECRET}};
        registrar_ = std::make_unique<KamailioRegistrar>(options);
        // Eight random hex digits keep the label distinct, since all tests of the suite sign up on
        // one server and a repeated label is refused with 409.
        tenant_ = sign_up("line" + Uuid::random_v4().hex().substr(0, 8));
        admin_ = std::make_unique<BackendClient>(base_url(), 10.0, tenant_.admin_token());
        provider_ = admin_->create_sip_provider(CreateSipProviderData{tenant_.company_id(), "Loopback kamailio",
                                                                      "127.0.0.1", registrar_->sip_port(),
                                                                      SipTransport::UDP, std::nullopt, std::nullopt,
                                                                      std::nullopt, "kamailio.test"});
        account_ = admin_->create_sip_account(provider_.provider_id, CreateSipAccountData{"Line alice", "alice",
                                                                                          SIP_SECRET});
    }

    // The call as it stands once it has left "connecting" (the dial runs in the background).
    CallDto settled(const BackendClient& client, const Uuid& call_id) {
        // The first read gives the call a value before the polling lambda starts to overwrite it
        // by reference.
        CallDto call = client.get_call(call_id);
        eventually(
            [&] {
                call = client.get_call(call_id);
                return call.state != "connecting" && call.state != "created";
            },
            std::chrono::seconds(20));
        // The outcome of the wait is not looked at: this is simply the last state read, which may
        // still be "connecting". Callers must assert the state themselves.
        return call;
    }

    // Given both to the registrar's subscriber and to the account, which must agree for the
    // registration to succeed.
    const std::string SIP_SECRET = "Kam-Secret-5521";
    std::unique_ptr<KamailioRegistrar> registrar_;
    SeededTenant tenant_;
    // A pointer, because the client can be built only once SetUp has a token.
    std::unique_ptr<BackendClient> admin_;
    SipProviderDto provider_;
    SipAccountDto account_;
};

TEST_F(RegisteredLineAgainstServer, RegistrationTestedRegisteredAndUnregistered) {
    const SipRegistrationDto tested = admin_->test_sip_registration(account_.account_id);
    // Presence first, then the value: an empty optional would mean that no test took place, and
    // dereferencing it would be undefined.
    ASSERT_TRUE(tested.last_test_succeeded.has_value());
    EXPECT_TRUE(*tested.last_test_succeeded);
    EXPECT_TRUE(tested.last_test_at);

    const SipRegistrationDto registered = admin_->register_sip_account_runtime(account_.account_id);
    EXPECT_EQ(registered.state, SipRegistrationState::REGISTERED);
    EXPECT_TRUE(registered.is_registered);
    EXPECT_TRUE(registered.registered_at);
    // Registering also switches auto_connect on for the account, and unregistering switches it off
    // again below.
    EXPECT_TRUE(admin_->list_sip_accounts(provider_.provider_id).items.at(0).auto_connect);
    EXPECT_EQ(admin_->get_sip_registration(account_.account_id).state, SipRegistrationState::REGISTERED);

    const SipRegistrationDto offline = admin_->unregister_sip_account_runtime(account_.account_id);
    EXPECT_EQ(offline.state, SipRegistrationState::OFFLINE);
    EXPECT_FALSE(offline.registered_at);
    EXPECT_FALSE(admin_->list_sip_accounts(provider_.provider_id).items.at(0).auto_connect);

    // A wrong secret: the registrar refuses and the server answers 409 with its reason.
    admin_->change_sip_account_secret(account_.account_id, "Wrong-Secret-1");
    try {
        admin_->register_sip_account_runtime(account_.account_id);
        ADD_FAILURE() << "registered with a wrong secret";
    } catch (const BackendApiError& e) {
        EXPECT_EQ(e.status_code(), 409);
        EXPECT_FALSE(std::string(e.what()).empty());
        // The reason passed on to the user must not contain the secret that was tried.
        EXPECT_EQ(std::string(e.what()).find("Wrong-Secret-1"), std::string::npos);
    }
    // The refused attempt leaves the registration in FAILED rather than OFFLINE. Unregistering
    // below clears that state as well.
    EXPECT_EQ(admin_->get_sip_registration(account_.account_id).state, SipRegistrationState::FAILED);
    admin_->change_sip_account_secret(account_.account_id, SIP_SECRET);
    EXPECT_EQ(admin_->unregister_sip_account_runtime(account_.account_id).state, SipRegistrationState::OFFLINE);
}

TEST_F(RegisteredLineAgainstServer, CallsDialledFollowedControlledAndCompleted) {
    const SeededEmployee op = hire(tenant_, "olga", PlatformUserRole::OPERATOR);
    const BackendClient operator_client(base_url(), 10.0, op.token);

    // Has to run before the registration that follows, as the same line is accepted for calls
    // afterwards.
    expect_api_error([&] { operator_client.create_outbound_call(
                               CreateOutboundCallData(account_.account_id, "+421900000001", "ru", "de")); },
                     "SIP account must be registered before placing a call.", 409);
    admin_->register_sip_account_runtime(account_.account_id);

    const std::vector<Json> options = operator_client.list_call_dial_options();
    ASSERT_EQ(options.size(), 1u);
    EXPECT_EQ(options[0]["sip_account_id"], account_.account_id.to_string());
    EXPECT_EQ(options[0]["is_registered"], true);
    EXPECT_FALSE(options[0].contains("secret"));

    // The number is cleaned up: blanks and dashes go and the leading 00 becomes a plus, so " 00421
    // 900-000-001 " turns into "+421900000001". The language code is trimmed too, and codes come
    // back as display names.
    const CallDto placed = operator_client.create_outbound_call(CreateOutboundCallData(
        account_.account_id, " 00421 900-000-001 ", " ru ", "de", "realtime",
        Json{{"source", "desktop-calls-page"}, {"translation_mode", "realtime"}}));
    EXPECT_EQ(placed.state, "connecting");
    EXPECT_TRUE(placed.connecting_at);
    EXPECT_EQ(placed.source_language, "Русский");
    EXPECT_EQ(placed.target_language, "Немецкий");
    EXPECT_EQ(placed.direction, "Русский → Немецкий");
    EXPECT_EQ(placed.translation_mode, "realtime");
    EXPECT_EQ(placed.user_name, "Person olga");
    EXPECT_EQ(placed.origin, "");
    // The metadata sent by the client is kept, and the server adds the two participant ids beside
    // it.
    EXPECT_EQ(placed.metadata["source"], "desktop-calls-page");
    EXPECT_TRUE(placed.metadata.contains("operator_participant_id"));
    EXPECT_TRUE(placed.metadata.contains("client_participant_id"));
    ASSERT_TRUE(placed.telephony);
    EXPECT_EQ((*placed.telephony)["remote_number"], "+421900000001");

    // The controls below need an active call, so the test stops here if the dial ended otherwise
    // and prints the failure reason.
    const CallDto active = settled(operator_client, placed.call_id);
    ASSERT_EQ(active.state, "active") << active.failure_reason.value_or("");
    EXPECT_TRUE(active.started_at);

    const CallList listed = operator_client.list_calls();
    ASSERT_EQ(listed.total, 1);
    EXPECT_EQ(listed.items[0].call_id, placed.call_id);
    EXPECT_EQ(admin_->list_calls().total, 1);  // the administrator sees every call of the company

    EXPECT_EQ(operator_client.mute_call(placed.call_id).metadata["microphone_muted"], true);
    EXPECT_EQ(operator_client.unmute_call(placed.call_id).metadata["microphone_muted"], false);
    // Pausing sets paused_at and blocks DTMF; resuming clears the time again, after which a tone
    // is accepted.
    const CallDto paused = operator_client.pause_call(placed.call_id);
    EXPECT_EQ(paused.state, "paused");
    EXPECT_TRUE(paused.paused_at);
    expect_api_error([&] { operator_client.send_call_dtmf(placed.call_id, "5"); },
                     "DTMF can only be sent during an active call.", 409);
    const CallDto resumed = operator_client.resume_call(placed.call_id);
    EXPECT_EQ(resumed.state, "active");
    EXPECT_FALSE(resumed.paused_at);
    EXPECT_EQ(operator_client.send_call_dtmf(placed.call_id, " b ").state, "active");

    const CallDto completed = operator_client.complete_call(placed.call_id);
    EXPECT_EQ(completed.state, "completed");
    EXPECT_TRUE(completed.ended_at);
    EXPECT_FALSE(completed.failure_reason);
    ASSERT_TRUE(completed.duration_seconds);
    EXPECT_GE(*completed.duration_seconds, 0.0);
    // Read once more to show that the final state was stored. Completion is also what makes the
    // mute request below a refusal.
    EXPECT_EQ(operator_client.get_call(placed.call_id).state, "completed");

    // Refusals of the call routes.
    expect_api_error([&] { operator_client.mute_call(placed.call_id); },
                     "Microphone can only be changed for an active call.", 409);
    const Uuid unknown = Uuid::random_v4();
    expect_api_error([&] { operator_client.get_call(unknown); }, "Call was not found: " + unknown.to_string() + ".", 404);
    try {
        operator_client.create_outbound_call(CreateOutboundCallData(account_.account_id, "+421900000001", "ru", "xx"));
        ADD_FAILURE() << "a language outside the catalogue was accepted";
    } catch (const BackendApiError& e) {
        EXPECT_EQ(e.status_code(), 422);
        // The message must quote the rejected code, so the user can tell which language was wrong.
        EXPECT_NE(std::string(e.what()).find("'xx'"), std::string::npos) << e.what();
    }
    try {
        operator_client.create_outbound_call(CreateOutboundCallData(unknown, "+421900000001", "ru", "de"));
        ADD_FAILURE() << "an unknown SIP account was accepted";
    } catch (const BackendApiError& e) {
        EXPECT_EQ(e.status_code(), 404) << e.what();
    }
    // The platform administrator may list companies and their staff, but not calls.
    expect_api_error([&] { client(super_admin_token()).list_calls(); }, FORBIDDEN, 403);

    // Another operator of the company sees none of these calls.
    const SeededEmployee other = hire(tenant_, "oscar", PlatformUserRole::OPERATOR);
    const BackendClient other_client(base_url(), 10.0, other.token);
    EXPECT_EQ(other_client.list_calls().total, 0);
    // An existing call of somebody else gives 403, whereas an id that does not exist gave 404
    // above.
    expect_api_error([&] { other_client.get_call(placed.call_id); }, FORBIDDEN, 403);
    // Takes the line offline while its registrar still runs; the registrar belongs to the fixture
    // object and goes away with this test.
    admin_->unregister_sip_account_runtime(account_.account_id);
}
