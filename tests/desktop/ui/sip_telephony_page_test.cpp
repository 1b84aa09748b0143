// The SIP page against the real server: providers and accounts through the forms, the filter and
// the selection the account section follows, the page's own refusals and the server's.
#include <QtWidgets/QComboBox>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QSpinBox>
#include <QtWidgets/QCheckBox>
#include <algorithm>

#include "desktop/api/backend_client.hpp"
#include "desktop/ui/sip_telephony_page.hpp"
#include "tests/desktop/server_tenants.hpp"
#include "tests/desktop/ui/sip_page_support.hpp"
#include "tests/support/log_capture.hpp"

using namespace quorvel;
using namespace quorvel::desktop;
using namespace quorvel::testing;

namespace {

const QString NO_PROVIDER = QStringLiteral("SIP Accounts — выберите провайдера");
const QString PICK_PROVIDER = QStringLiteral("Сначала выберите провайдера.");
const QString PICK_ACCOUNT = QStringLiteral("Сначала выберите SIP-аккаунт.");
const QString ACTIVE_ONLY = QStringLiteral("Runtime-регистрация доступна только для Active SIP-аккаунта.");
const QString REGISTRATION_OFF = QStringLiteral("У этого SIP-аккаунта регистрация отключена.");

Json provider_json(const std::string& name, const std::string& transport, const Json& registration_transport,
                   const Json& call_transport, bool required, const std::string& status, const std::string& updated) {
    return Json{{"provider_id", Uuid::random_v4().to_string()},
                {"company_id", Uuid::random_v4().to_string()},
                {"name", name},
                {"host", "pbx.test"},
                {"port", 5060},
                {"transport", transport},
                {"registration_transport", registration_transport},
                {"call_transport", call_transport},
                {"outbound_proxy", nullptr},
                {"realm", nullptr},
                {"registration_required", required},
                {"status", status},
                {"endpoint", "pbx.test:5060"},
                {"sip_uri", "sip:pbx.test:5060"},
                {"is_available", true},
                {"created_at", "2026-03-01T09:30:00+00:00"},
                {"updated_at", updated}};
}

Json account_json(bool registration_enabled, bool has_secret, const std::string& desired, const std::string& status,
                  const Json& auth_username) {
    return Json{{"account_id", Uuid::random_v4().to_string()},
                {"company_id", Uuid::random_v4().to_string()},
                {"provider_id", Uuid::random_v4().to_string()},
                {"name", "Desk"},
                {"username", "1001"},
                {"auth_username", auth_username},
                {"from_user", nullptr},
                {"outbound_caller_id", nullptr},
                {"registration_enabled", registration_enabled},
                {"desired_registration_state", desired},
                {"status", status},
                {"has_secret", has_secret},
                {"is_available", true},
                {"created_at", "2026-03-01T09:30:00+00:00"},
                {"updated_at", "2026-12-31T23:59:59.900000+00:00"}};
}

}  // namespace

TEST(SipTelephonyCells, ProviderAndAccountRowsReadTheirRecords) {
    struct ProviderCase {
        Json record;
        QStringList cells;
    };
    const std::vector<ProviderCase> providers = {
        {provider_json("Main", "udp", nullptr, nullptr, true, "active", "2026-03-01T09:30:59.999999+00:00"),
         {"Main", "pbx.test:5060", "UDP / UDP", "Required", "Active", "01.03.2026 09:30"}},
        {provider_json("Split", "udp", "tcp", nullptr, false, "suspended", "2026-03-01T23:05:00Z"),
         {"Split", "pbx.test:5060", "TCP / UDP", "Not required", "Suspended", "01.03.2026 23:05"}},
        // A time is shown as sent, in the offset it carries, never converted.
        {provider_json("Secure", "tls", nullptr, "wss", true, "archived", "2026-03-02T01:15:00+03:00"),
         {"Secure", "pbx.test:5060", "TLS / WSS", "Required", "Archived", "02.03.2026 01:15"}},
    };
    for (const auto& c : providers) {
        EXPECT_EQ(SipTelephonyPage::provider_cells(SipProviderDto::from_dict(c.record)), c.cells);
    }

    struct AccountCase {
        Json record;
        std::optional<std::string> state;
        QStringList cells;
    };
    const std::vector<AccountCase> accounts = {
        {account_json(true, false, "connected", "active", nullptr), "registered",
         {"Desk", "1001", "—", "Enabled (no secret)", "On", "Active", "Registered", "31.12.2026 23:59"}},
        {account_json(false, true, "disconnected", "suspended", "auth-1"), "failed",
         {"Desk", "1001", "auth-1", "Disabled", "Off", "Suspended", "Failed", "31.12.2026 23:59"}},
        {account_json(true, true, "disconnected", "archived", nullptr), std::nullopt,
         {"Desk", "1001", "—", "Enabled", "Off", "Archived", "Unknown", "31.12.2026 23:59"}},
    };
    for (const auto& c : accounts) {
        const auto account = SipAccountDto::from_dict(c.record);
        std::optional<SipRegistrationDto> registration;
        if (c.state) {
            registration = SipRegistrationDto::from_dict(Json{{"account_id", account.account_id.to_string()},
                                                              {"company_id", account.company_id.to_string()},
                                                              {"provider_id", account.provider_id.to_string()},
                                                              {"state", *c.state},
                                                              {"is_registered", *c.state == "registered"},
                                                              {"last_error", nullptr},
                                                              {"last_test_succeeded", nullptr},
                                                              {"last_test_at", nullptr},
                                                              {"registered_at", nullptr},
                                                              {"updated_at", "2026-03-01T09:30:00+00:00"}});
        }
        EXPECT_EQ(SipTelephonyPage::account_cells(account, registration ? &*registration : nullptr), c.cells);
    }
}

TEST(SipTelephonyCells, TheRuntimeDescriptionHasSevenLines) {
    const auto account = SipAccountDto::from_dict(account_json(true, true, "connected", "active", nullptr));
    const auto registration = SipRegistrationDto::from_dict(Json{{"account_id", account.account_id.to_string()},
                                                                 {"company_id", account.company_id.to_string()},
                                                                 {"provider_id", account.provider_id.to_string()},
                                                                 {"state", "failed"},
                                                                 {"is_registered", false},
                                                                 {"last_error", "403 Forbidden"},
                                                                 {"last_test_succeeded", false},
                                                                 {"last_test_at", "2026-03-01T09:31:02.5+00:00"},
                                                                 {"registered_at", nullptr},
                                                                 {"updated_at", "2026-03-01T09:31:03+00:00"}});
    EXPECT_EQ(SipTelephonyPage::runtime_description(account, registration),
              (QStringList{"Account: Desk", "Auto-connect: On", "Connection: Failed", "Last error: 403 Forbidden",
                           "Last test: Failed · 01.03.2026 09:31:02", "Registered at: —",
                           "Runtime updated: 01.03.2026 09:31:03"}));
}

class SipTelephonyPageTest : public DesktopServerSuite {
protected:
    static void SetUpTestSuite() { start_server(); }
    static void TearDownTestSuite() { stop_server(); }

    void SetUp() override {
        tenant_ = sign_up("sip" + Uuid::random_v4().hex().substr(0, 8));
        client_ = std::make_shared<BackendClient>(base_url(), 10.0, tenant_.admin_token());
    }

    SipProviderDto seed_provider(const std::string& name, SipTransport transport,
                                 std::optional<SipTransport> registration_transport = std::nullopt) {
        return client_->create_sip_provider(CreateSipProviderData{tenant_.company_id(), name,
                                                                  "pbx-" + Uuid::random_v4().hex().substr(0, 6) + ".test",
                                                                  5060, transport, registration_transport});
    }
    SipAccountDto seed_account(const SipProviderDto& provider, const std::string& name, const std::string& username,
                               bool registration_enabled = true) {
        return client_->create_sip_account(provider.provider_id,
                                           CreateSipAccountData{name, username, "Seed-Secret-1", std::nullopt,
                                                                std::nullopt, std::nullopt, registration_enabled});
    }

    SeededTenant tenant_;
    std::shared_ptr<BackendClient> client_;
    MessageBoxRecording boxes_;
};

TEST_F(SipTelephonyPageTest, AddsAProviderAndAnAccountThroughTheFormsAndNeverShowsTheSecret) {
    LogCapture log;
    ScriptedDialogs forms;
    SipTelephonyPage page(client_, tenant_.company_id());
    EXPECT_EQ(page.provider_table()->rowCount(), 0);
    EXPECT_EQ(page.account_heading()->text(), NO_PROVIDER);
    EXPECT_FALSE(page.add_account_button()->isEnabled());
    EXPECT_FALSE(page.register_button()->isEnabled());
    EXPECT_TRUE(page.edit_provider_button()->isEnabled());

    // Cancel sends nothing.
    forms.cancel();
    page.add_provider_button()->click();
    EXPECT_EQ(client_->list_sip_providers(tenant_.company_id()).total, 0);

    forms.save<CreateSipProviderDialog>([](CreateSipProviderDialog& form) {
        EXPECT_EQ(form.port_field()->value(), 5060);
        EXPECT_EQ(form.transport_list()->currentText(), QStringLiteral("UDP"));
        form.name_field()->setText("  Office PBX ");
        form.host_field()->setText(" PBX.Office.TEST ");
        form.registration_transport_list()->setCurrentText("TCP");
    });
    page.add_provider_button()->click();
    ASSERT_EQ(page.provider_table()->rowCount(), 1);
    EXPECT_EQ(current_name(page.provider_table()), QStringLiteral("Office PBX"));
    EXPECT_EQ(page.provider_table()->item(0, 1)->text(), QStringLiteral("pbx.office.test:5060"));
    EXPECT_EQ(page.provider_table()->item(0, 2)->text(), QStringLiteral("TCP / UDP"));
    EXPECT_EQ(page.account_heading()->text(), QStringLiteral("SIP Accounts — Office PBX"));
    EXPECT_TRUE(page.add_account_button()->isEnabled());

    const std::string sentinel = "Sentinel-Secret-7Q";
    forms.save<CreateSipAccountDialog>([&](CreateSipAccountDialog& form) {
        form.name_field()->setText("Front desk");
        form.username_field()->setText("1001");
        form.secret_field()->setText(QString::fromStdString(sentinel));
    });
    page.add_account_button()->click();
    ASSERT_EQ(page.account_table()->rowCount(), 1);
    EXPECT_EQ(row_texts(page.account_table(), 0).mid(0, 6),
              (QStringList{"Front desk", "1001", "—", "Enabled", "Off", "Active"}));

    // A new secret, then an edit that leaves the secret field empty: the stored secret stays.
    pick(page.account_table(), "Front desk");
    forms.save<ChangeSipAccountSecretDialog>(
        [&](ChangeSipAccountSecretDialog& form) { form.secret_field()->setText(QString::fromStdString(sentinel + "2")); });
    page.change_secret_button()->click();
    EXPECT_EQ(boxes_->shown.back().title, QStringLiteral("SIP password"));
    EXPECT_EQ(boxes_->shown.back().text, QStringLiteral("SIP secret обновлён."));
    forms.save<EditSipAccountDialog>([](EditSipAccountDialog& form) {
        EXPECT_EQ(form.secret_field()->text(), QString());
        form.auth_username_field()->setText(" auth-1001 ");
    });
    page.edit_account_button()->click();
    EXPECT_EQ(page.account_table()->item(0, 2)->text(), QStringLiteral("auth-1001"));
    EXPECT_EQ(page.account_table()->item(0, 3)->text(), QStringLiteral("Enabled"));
    EXPECT_TRUE(forms.done());
    EXPECT_EQ(forms.opened, (std::vector<QString>{"Add SIP Provider", "Add SIP Provider", "Add SIP Account",
                                                  "Change SIP Password", "SIP Account Details"}));

    for (const QString& text : shown_texts(&page, *boxes_)) {
        EXPECT_FALSE(text.contains(QString::fromStdString(sentinel))) << text.toStdString();
    }
    for (const auto& line : log.lines()) EXPECT_EQ(line.find(sentinel), std::string::npos) << line;
    grab_and_check(&page, "sip_telephony_page");
}

TEST_F(SipTelephonyPageTest, FilterSearchAndReloadKeepTheAccountSectionOnTheProviderOnScreen) {
    const auto alpha = seed_provider("Alpha", SipTransport::UDP);
    seed_account(alpha, "Alpha line", "2001");
    const auto beta = seed_provider("Beta", SipTransport::UDP, SipTransport::TCP);
    const auto gamma = seed_provider("Gamma", SipTransport::TCP);
    client_->archive_sip_provider(gamma.provider_id);

    SipTelephonyPage page(client_, tenant_.company_id());
    // Newest first; the first load selects the first row.
    EXPECT_EQ(column_texts(page.provider_table()), (QStringList{"Gamma", "Beta", "Alpha"}));
    EXPECT_EQ(current_name(page.provider_table()), QStringLiteral("Gamma"));
    EXPECT_EQ(page.account_heading()->text(), QStringLiteral("SIP Accounts — Gamma"));

    // "udp" is found through the SIP URI of the providers whose default transport is UDP; the hidden
    // provider is no longer selected and its section is gone.
    for (const char* query : {"udp", " UDP "}) {
        page.search_field()->setText(query);
        EXPECT_EQ(column_texts(page.provider_table()), (QStringList{"Beta", "Alpha"})) << query;
    }
    EXPECT_EQ(current_name(page.provider_table()), QString());
    EXPECT_EQ(page.account_heading()->text(), NO_PROVIDER);
    EXPECT_EQ(page.account_table()->rowCount(), 0);
    EXPECT_FALSE(page.add_account_button()->isEnabled());

    pick(page.provider_table(), "Alpha");
    EXPECT_EQ(page.account_heading()->text(), QStringLiteral("SIP Accounts — Alpha"));
    EXPECT_EQ(column_texts(page.account_table()), QStringList{"Alpha line"});
    // A search that keeps the selected provider keeps its section.
    page.search_field()->setText("alp");
    EXPECT_EQ(current_name(page.provider_table()), QStringLiteral("Alpha"));
    EXPECT_EQ(column_texts(page.account_table()), QStringList{"Alpha line"});
    // Hiding it while another row stays: nothing acts on the other provider unseen.
    page.search_field()->setText("beta");
    EXPECT_EQ(column_texts(page.provider_table()), QStringList{"Beta"});
    EXPECT_EQ(page.account_heading()->text(), NO_PROVIDER);
    EXPECT_EQ(page.account_table()->rowCount(), 0);

    page.search_field()->clear();
    page.status_list()->setCurrentText("Archived");
    EXPECT_EQ(column_texts(page.provider_table()), QStringList{"Gamma"});
    page.status_list()->setCurrentText("Suspended");
    EXPECT_EQ(page.provider_table()->rowCount(), 0);
    page.status_list()->setCurrentText(QStringLiteral("Все статусы"));
    EXPECT_EQ(column_texts(page.provider_table()), (QStringList{"Gamma", "Beta", "Alpha"}));

    // A reload keeps the selected provider, even when a newer one arrives.
    pick(page.provider_table(), "Beta");
    seed_provider("Delta", SipTransport::UDP);
    page.refresh_button()->click();
    EXPECT_EQ(column_texts(page.provider_table()), (QStringList{"Delta", "Gamma", "Beta", "Alpha"}));
    EXPECT_EQ(current_name(page.provider_table()), QStringLiteral("Beta"));
    EXPECT_EQ(page.account_heading()->text(), QStringLiteral("SIP Accounts — Beta"));
    // With nothing selected, the reload selects the first listed provider.
    page.search_field()->setText("gamma");
    EXPECT_EQ(current_name(page.provider_table()), QString());
    page.refresh_button()->click();
    EXPECT_EQ(current_name(page.provider_table()), QStringLiteral("Gamma"));
    EXPECT_EQ(page.account_heading()->text(), QStringLiteral("SIP Accounts — Gamma"));
    EXPECT_TRUE(boxes_->shown.empty());
}

TEST_F(SipTelephonyPageTest, RefusesLocallyWhatCannotBeSentAndShowsTheServersRefusals) {
    const auto paused = seed_provider("Paused trunk", SipTransport::UDP);
    const auto paused_line = seed_account(paused, "Paused line", "3001");
    client_->suspend_sip_provider(paused.provider_id);
    const auto main = seed_provider("Main trunk", SipTransport::UDP);
    seed_account(main, "Reg on", "1001");
    seed_account(main, "Reg off", "1002", false);
    const auto suspended = seed_account(main, "Suspended line", "1003");
    client_->suspend_sip_account(suspended.account_id);

    ScriptedDialogs forms;
    SipTelephonyPage page(client_, tenant_.company_id());
    ASSERT_EQ(current_name(page.provider_table()), QStringLiteral("Main trunk"));

    struct Case {
        const char* what;
        const char* account;  // null: no account selected
        QPushButton* button;
        const char* title;
        QString text;  // empty: the request is sent
    };
    const std::vector<Case> cases = {
        {"edit without account", nullptr, page.edit_account_button(), "SIP account", PICK_ACCOUNT},
        {"secret without account", nullptr, page.change_secret_button(), "SIP account", PICK_ACCOUNT},
        {"test without account", nullptr, page.test_button(), "SIP account", PICK_ACCOUNT},
        {"register without account", nullptr, page.register_button(), "SIP account", PICK_ACCOUNT},
        {"unregister without account", nullptr, page.unregister_button(), "SIP account", PICK_ACCOUNT},
        {"activate without account", nullptr, page.activate_account_button(), "SIP account", PICK_ACCOUNT},
        {"suspend without account", nullptr, page.suspend_account_button(), "SIP account", PICK_ACCOUNT},
        {"archive without account", nullptr, page.archive_account_button(), "SIP account", PICK_ACCOUNT},
        {"test a suspended account", "Suspended line", page.test_button(), "SIP registration", ACTIVE_ONLY},
        {"register a suspended account", "Suspended line", page.register_button(), "SIP registration", ACTIVE_ONLY},
        {"unregister a suspended account", "Suspended line", page.unregister_button(), "SIP registration",
         ACTIVE_ONLY},
        {"test with registration off", "Reg off", page.test_button(), "SIP registration", REGISTRATION_OFF},
        {"register with registration off", "Reg off", page.register_button(), "SIP registration", REGISTRATION_OFF},
        {"unregister with registration off", "Reg off", page.unregister_button(), "SIP registration", QString()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        page.account_table()->setCurrentCell(-1, -1);
        if (c.account) pick(page.account_table(), c.account);
        boxes_->shown.clear();
        c.button->click();
        ASSERT_EQ(boxes_->shown.size(), 1u);
        if (c.text.isEmpty()) {
            EXPECT_NE(boxes_->shown[0].text, REGISTRATION_OFF);
            EXPECT_NE(boxes_->shown[0].text, ACTIVE_ONLY);
        } else {
            EXPECT_EQ(boxes_->shown[0].kind, "information");
            EXPECT_EQ(boxes_->shown[0].title, QString::fromUtf8(c.title));
            EXPECT_EQ(boxes_->shown[0].text, c.text);
        }
    }

    // No to an archive question sends nothing.
    pick(page.account_table(), "Reg on");
    boxes_->shown.clear();
    page.archive_account_button()->click();
    page.archive_provider_button()->click();
    ASSERT_EQ(boxes_->shown.size(), 2u);
    EXPECT_EQ(boxes_->shown[0].kind, "question");
    EXPECT_EQ(boxes_->shown[0].title, QStringLiteral("Archive SIP account"));
    EXPECT_EQ(boxes_->shown[0].text, QStringLiteral("Архивировать «Reg on»?"));
    EXPECT_EQ(boxes_->shown[1].title, QStringLiteral("Archive SIP provider"));
    EXPECT_EQ(boxes_->shown[1].text, QStringLiteral("Архивировать «Main trunk»?"));
    for (const auto& provider : client_->list_sip_providers(tenant_.company_id()).items) {
        EXPECT_NE(provider.status, SipProviderStatus::ARCHIVED) << provider.name;
    }
    for (const auto& account : client_->list_sip_accounts(main.provider_id).items) {
        EXPECT_NE(account.status, SipAccountStatus::ARCHIVED) << account.name;
    }

    // The server's refusals reach the error box, and what was shown stays.
    const auto server_text = [&](auto request) {
        try {
            request();
        } catch (const BackendApiError& e) {
            return QString::fromUtf8(e.what());
        }
        ADD_FAILURE() << "the server accepted";
        return QString();
    };
    const QString duplicate_provider = server_text([&] { seed_provider("main TRUNK", SipTransport::UDP); });
    const QString duplicate_username = server_text([&] { seed_account(main, "Another", "1001"); });
    const QString inactive_provider = server_text([&] { client_->activate_sip_account(paused_line.account_id); });
    boxes_->shown.clear();
    forms.save<CreateSipProviderDialog>([](CreateSipProviderDialog& form) {
        form.name_field()->setText("Main trunk");
        form.host_field()->setText("other.test");
    });
    page.add_provider_button()->click();
    EXPECT_EQ(page.provider_table()->rowCount(), 2);
    forms.save<CreateSipAccountDialog>([](CreateSipAccountDialog& form) {
        form.name_field()->setText("Another");
        form.username_field()->setText("1001");
        form.secret_field()->setText("x");
    });
    page.add_account_button()->click();
    EXPECT_EQ(page.account_table()->rowCount(), 3);

    // Under a suspended provider no account form opens; activating its account is the server's refusal.
    pick(page.provider_table(), "Paused trunk");
    EXPECT_EQ(column_texts(page.account_table()), QStringList{"Paused line"});
    page.add_account_button()->click();
    pick(page.account_table(), "Paused line");
    page.activate_account_button()->click();
    EXPECT_EQ(column_texts(page.account_table()), QStringList{"Paused line"});

    ASSERT_EQ(boxes_->shown.size(), 4u);
    const std::vector<std::tuple<std::string, QString, QString>> expected = {
        {"critical", "Backend API error", duplicate_provider},
        {"critical", "Backend API error", duplicate_username},
        {"warning", "SIP account", QStringLiteral("Новый SIP-аккаунт можно создавать только для активного провайдера.")},
        {"critical", "Backend API error", inactive_provider},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(boxes_->shown[i].kind, std::get<0>(expected[i])) << i;
        EXPECT_EQ(boxes_->shown[i].title, std::get<1>(expected[i])) << i;
        EXPECT_EQ(boxes_->shown[i].text, std::get<2>(expected[i])) << i;
    }
    EXPECT_TRUE(forms.done());
}

TEST_F(SipTelephonyPageTest, ACompanyWithoutProvidersRefusesEveryProviderAction) {
    SipTelephonyPage page(client_, tenant_.company_id());
    for (QPushButton* button : {page.edit_provider_button(), page.activate_provider_button(),
                                page.suspend_provider_button(), page.archive_provider_button()}) {
        boxes_->shown.clear();
        button->click();
        ASSERT_EQ(boxes_->shown.size(), 1u) << button->text().toStdString();
        EXPECT_EQ(boxes_->shown[0].kind, "information");
        EXPECT_EQ(boxes_->shown[0].title, QStringLiteral("SIP provider"));
        EXPECT_EQ(boxes_->shown[0].text, PICK_PROVIDER);
    }
    EXPECT_EQ(page.runtime_line()->text(),
              QStringLiteral("Выберите SIP-аккаунт, чтобы увидеть runtime-состояние регистрации."));
}

// The administrator's whole journey against a real registrar: the forms, then connect, test and
// disconnect, a wrong secret's failure kept on the line, and a new secret that registers again.
TEST_F(SipTelephonyPageTest, AnAccountIsConnectedTestedDisconnectedAndMendedAgainstARealRegistrar) {
    if (!registrar_available()) GTEST_SKIP() << "kamailio is not installed";
    const std::string right = "Right-Sentinel-5K";
    const std::string wrong = "Wrong-Sentinel-9Z";
    KamailioRegistrar::Options options;
    options.subscribers = {{"alice", right}};
    KamailioRegistrar registrar(options);

    LogCapture log;
    ScriptedDialogs forms;
    SipTelephonyPage page(client_, tenant_.company_id());
    forms.save<CreateSipProviderDialog>([&](CreateSipProviderDialog& form) {
        form.name_field()->setText("Loopback registrar");
        form.host_field()->setText("127.0.0.1");
        form.port_field()->setValue(registrar.sip_port());
        form.realm_field()->setText("kamailio.test");
    });
    page.add_provider_button()->click();
    forms.save<CreateSipAccountDialog>([&](CreateSipAccountDialog& form) {
        form.name_field()->setText("Line alice");
        form.username_field()->setText("alice");
        form.secret_field()->setText(QString::fromStdString(right));
    });
    page.add_account_button()->click();
    pick(page.account_table(), "Line alice");
    QTableWidget* accounts = page.account_table();

    boxes_->shown.clear();
    page.register_button()->click();
    ASSERT_EQ(boxes_->shown.size(), 1u);
    EXPECT_EQ(boxes_->shown[0].title, QStringLiteral("SIP registration"));
    EXPECT_EQ(boxes_->shown[0].text, QStringLiteral("SIP-аккаунт подключён. Состояние: registered."));
    EXPECT_EQ(accounts->item(0, 4)->text(), QStringLiteral("On"));
    EXPECT_EQ(accounts->item(0, 6)->text(), QStringLiteral("Registered"));
    const QStringList description = accounts->item(0, 6)->toolTip().split('\n');
    ASSERT_EQ(description.size(), 7);
    EXPECT_EQ(description[0], QStringLiteral("Account: Line alice"));
    EXPECT_EQ(description[2], QStringLiteral("Connection: Registered"));
    EXPECT_EQ(description[3], QStringLiteral("Last error: —"));
    EXPECT_TRUE(description[5].startsWith(QStringLiteral("Registered at: ")));
    EXPECT_NE(description[5], QStringLiteral("Registered at: —"));
    // The selection survives the reload, and the run-time line is the description on one line.
    EXPECT_EQ(current_name(accounts), QStringLiteral("Line alice"));
    EXPECT_EQ(page.runtime_line()->text(), description.join(QStringLiteral("   |   ")));

    boxes_->shown.clear();
    page.test_button()->click();
    page.unregister_button()->click();
    ASSERT_EQ(boxes_->shown.size(), 2u);
    EXPECT_EQ(boxes_->shown[0].title, QStringLiteral("SIP connection test"));
    EXPECT_EQ(boxes_->shown[0].text, QStringLiteral("Проверка runtime прошла успешно."));
    EXPECT_EQ(boxes_->shown[1].text, QStringLiteral("SIP-аккаунт отключён. Состояние: offline."));
    EXPECT_EQ(accounts->item(0, 6)->text(), QStringLiteral("Offline"));
    EXPECT_EQ(accounts->item(0, 4)->text(), QStringLiteral("Off"));

    // A wrong secret: the registrar's refusal in the error box, and on the line after the reload.
    forms.save<ChangeSipAccountSecretDialog>(
        [&](ChangeSipAccountSecretDialog& form) { form.secret_field()->setText(QString::fromStdString(wrong)); });
    page.change_secret_button()->click();
    boxes_->shown.clear();
    page.register_button()->click();
    ASSERT_EQ(boxes_->shown.size(), 1u);
    EXPECT_EQ(boxes_->shown[0].kind, "critical");
    EXPECT_EQ(boxes_->shown[0].title, QStringLiteral("Backend API error"));
    const QString failure = boxes_->shown[0].text;
    EXPECT_FALSE(failure.isEmpty());
    EXPECT_FALSE(failure.contains(QString::fromStdString(wrong)));
    page.refresh_button()->click();
    pick(accounts, "Line alice");
    EXPECT_EQ(accounts->item(0, 6)->text(), QStringLiteral("Failed"));
    const QString last_error = accounts->item(0, 6)->toolTip().split('\n').value(3);
    EXPECT_TRUE(last_error.startsWith(QStringLiteral("Last error: ")));
    EXPECT_NE(last_error, QStringLiteral("Last error: —"));
    EXPECT_TRUE(failure.contains(last_error.mid(12))) << failure.toStdString() << " / " << last_error.toStdString();

    forms.save<ChangeSipAccountSecretDialog>(
        [&](ChangeSipAccountSecretDialog& form) { form.secret_field()->setText(QString::fromStdString(right)); });
    boxes_->shown.clear();
    page.change_secret_button()->click();
    page.register_button()->click();
    ASSERT_EQ(boxes_->shown.size(), 2u);
    EXPECT_EQ(boxes_->shown[0].text, QStringLiteral("SIP secret обновлён."));
    EXPECT_EQ(boxes_->shown[1].text, QStringLiteral("SIP-аккаунт подключён. Состояние: registered."));
    EXPECT_EQ(accounts->item(0, 6)->text(), QStringLiteral("Registered"));
    grab_and_check(&page, "sip_telephony_page_registered");
    page.unregister_button()->click();

    for (const QString& text : shown_texts(&page, *boxes_)) {
        EXPECT_FALSE(text.contains(QString::fromStdString(right)) || text.contains(QString::fromStdString(wrong)))
            << text.toStdString();
    }
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.find(right), std::string::npos) << line;
        EXPECT_EQ(line.find(wrong), std::string::npos) << line;
    }
}
