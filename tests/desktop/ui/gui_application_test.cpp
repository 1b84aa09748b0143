// The application's window flow against the real server: login to the super administrator's
// dashboard and back, company sign-up into the administrator's window, a window that cannot open,
// a window closed by its frame, and the update work at start, logout and quit.
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QStackedWidget>

#include "desktop/api/backend_client.hpp"
#include "desktop/ui/company_registration_window.hpp"
#include "desktop/ui/dashboard_page.hpp"
#include "desktop/ui/developer_control_center.hpp"
#include "desktop/ui/gui_application.hpp"
#include "desktop/ui/login_window.hpp"
#include "desktop/ui/role_windows.hpp"
#include "desktop/ui/settings_page.hpp"
#include "desktop/update/automatic_update_schedule.hpp"
#include "tests/desktop/ui/widget_support.hpp"
#include "tests/desktop/update/update_test_support.hpp"
#include "tests/support/scoped_env.hpp"

using namespace quorvel;
using namespace quorvel::desktop;
using namespace quorvel::testing;

namespace {

// Drives GuiApplication from window to window and watches which one it holds, what the session
// contains and how often quit_requested is emitted. Real sign-ins and the sign-up go through the
// shared server; other cabinets are opened by emitting the login window's authenticated signal
// with a session built by hand. Message boxes are recorded, and questions take their answers from
// a list that must be filled before the click that raises them. Windows that are left are
// destroyed later, so tests call run_deferred_deletes() before checking that one is really gone.
QApplication& application() { return *qobject_cast<QApplication*>(QCoreApplication::instance()); }

// Points the environment at the shared server and records message boxes for the length of one
// test. A test's GuiApplication is a local of its body and is gone before this destructor runs;
// the deletions it left pending are then carried out while the environment and the box recording
// still exist.
class GuiApplicationTest : public ::testing::Test {
protected:
    // The key is removed so that one set on the developer's machine cannot turn the "Not
    // configured" AI service into something else.
    GuiApplicationTest() { env_.set("BACKEND_API_URL", server_.base_url()).unset("OPENAI_API_KEY"); }
    ~GuiApplicationTest() override { run_deferred_deletes(); }

    // An ASSERT here returns from this helper alone and the test goes on, so callers check for the
    // resulting window themselves.
    void sign_in(GuiApplication& gui, const std::string& email, const std::string& password) {
        LoginWindow* login = gui.login_window();
        ASSERT_NE(login, nullptr);
        login->email_input()->setText(QString::fromStdString(email));
        login->password_input()->setText(QString::fromStdString(password));
        QTest::mouseClick(login->login_button(), Qt::LeftButton);
    }

    ServerProcess& server_ = shared_server();
    ScopedEnv env_;
    MessageBoxRecording boxes_;
};

}  // namespace

TEST_F(GuiApplicationTest, TheSuperAdministratorReachesTheDashboardAndLogsOutOnlyOnYes) {
    GuiApplication gui(application());
    // Attached before start(), so that a quit requested at any point of the flow is counted.
    QSignalSpy quit(&gui, &GuiApplication::quit_requested);
    gui.start();
    ASSERT_NE(gui.login_window(), nullptr);
    EXPECT_TRUE(gui.login_window()->isVisible());
    sign_in(gui, server_.super_admin_email(), server_.super_admin_password());

    // The cast gives null both when no window opened and when the wrong cabinet did; the first
    // recorded message box then explains the failure.
    auto* window = dynamic_cast<DeveloperControlCenter*>(gui.main_window());
    ASSERT_NE(window, nullptr) << (boxes_->shown.empty() ? "" : boxes_->shown[0].text.toStdString());
    run_deferred_deletes();
    EXPECT_EQ(gui.login_window(), nullptr);
    EXPECT_TRUE(gui.current_session().is_authenticated());
    EXPECT_EQ(texts_of(window, "licenseType"), std::vector<QString>{"Developer License"});

    auto* dashboard = qobject_cast<DashboardPage*>(window->pages()->currentWidget());
    ASSERT_NE(dashboard, nullptr);
    // Removes the rows of an earlier snapshot; otherwise texts_of would return them together with
    // the current ones.
    run_deferred_deletes();
    const auto names = texts_of(dashboard, "serviceName");
    // Fixes the order of the rows, which the next lines rely on: descriptions[1] belongs to the
    // Backend API. It is an ASSERT because a shorter list would make that index invalid.
    ASSERT_EQ(names, (std::vector<QString>{"Desktop Client", "Backend API", "AI Services", "Realtime"}));
    const auto descriptions = texts_of(dashboard, "serviceDescription");
    const QString backend = descriptions[1];
    EXPECT_TRUE(backend.startsWith(QString::fromStdString(server_.base_url()) +
                                   QStringLiteral(" — Quorvel Platform Backend, version 2.0.0-dev, ")))
        << backend.toStdString();
    // The response time varies from run to run, so the text is checked from its start up to the
    // version and at its unit, not as a whole.
    EXPECT_TRUE(backend.endsWith(" ms")) << backend.toStdString();
    const auto statuses = texts_of(dashboard, "serviceStatusAvailable");
    EXPECT_EQ(statuses, (std::vector<QString>{"Online", "Online"}));
    EXPECT_EQ(texts_of(dashboard, "serviceStatusUnavailable"),
              (std::vector<QString>{"Not configured", "Not configured"}));

    // The shared server also holds companies and users from other tests, so the expected counts
    // are asked of it now, with the same token, instead of being written as constants.
    const std::string token = gui.current_session().session().access_token;
    BackendClient client(server_.base_url(), BackendClient::DEFAULT_TIMEOUT_SECONDS, token);
    EXPECT_EQ(texts_of(dashboard, "dashboardCardValue"),
              (std::vector<QString>{QString::number(client.list_companies().total),
                                    QString::number(client.list_platform_users().total), "0", "1"}));
    grab_and_check(window, "developer_control_center");

    // The answer is set before the click because the question is asked and answered inside it. A
    // "no" must leave the same window object and the session in place.
    boxes_->answers = {false};
    QTest::mouseClick(window->logout_button(), Qt::LeftButton);
    EXPECT_EQ(gui.main_window(), window);
    EXPECT_TRUE(gui.current_session().is_authenticated());

    boxes_->answers = {true};
    QTest::mouseClick(window->logout_button(), Qt::LeftButton);
    EXPECT_EQ(gui.main_window(), nullptr);
    EXPECT_FALSE(gui.current_session().is_authenticated());
    ASSERT_NE(gui.login_window(), nullptr);
    // The login window after a logout must not carry over the previous user's e-mail or a button
    // still disabled from the earlier sign-in.
    EXPECT_TRUE(gui.login_window()->email_input()->text().isEmpty());
    EXPECT_TRUE(gui.login_window()->login_button()->isEnabled());
    run_deferred_deletes();
    // Finds this very window among the live top-level widgets, which shows that the flush above
    // did not delete the new login window along with the old ones.
    EXPECT_EQ(application().topLevelWidgets().count(gui.login_window()), 1);
    // Leaving by logout is no reason to end the program.
    EXPECT_EQ(quit.count(), 0);
}

TEST_F(GuiApplicationTest, ACompanySignUpOpensTheAdministratorsWindowWithTheCompanysName) {
    GuiApplication gui(application());
    gui.start();
    // A QPointer turns null when its window is destroyed, so the test can tell a deleted window
    // from one that was merely replaced in the flow.
    QPointer<LoginWindow> first_login = gui.login_window();
    QTest::mouseClick(gui.login_window()->registration_button(), Qt::LeftButton);
    ASSERT_NE(gui.registration_window(), nullptr);
    EXPECT_EQ(gui.login_window(), nullptr);
    // Back and forth builds a new window each time, never two of a kind.
    QTest::mouseClick(gui.registration_window()->login_button(), Qt::LeftButton);
    run_deferred_deletes();
    EXPECT_TRUE(first_login.isNull());
    EXPECT_EQ(gui.registration_window(), nullptr);
    QTest::mouseClick(gui.login_window()->registration_button(), Qt::LeftButton);
    run_deferred_deletes();

    CompanyRegistrationWindow* signup = gui.registration_window();
    using Field = CompanyRegistrationWindow::Field;
    // Input for every field the test fills, with the same password given twice so that the
    // confirmation matches.
    const std::pair<Field, const char*> values[] = {
        {Field::company_name, "Orbit Voice"},        {Field::company_email, "office@orbit.test"},
        {Field::administrator_name, "Olga Orbit"},   {Field::administrator_email, "olga@orbit.test"},
        {Field::password, "Orbit-Password-2026"},   {Field::password_confirmation, "Orbit-Password-2026"},
    };
    for (const auto& [field, value] : values) signup->input(field)->setText(value);
    QTest::mouseClick(signup->submit_button(), Qt::LeftButton);

    auto* window = dynamic_cast<CompanyAdministratorWindow*>(gui.main_window());
    // The error label is read only if the assertion fails, when the sign-up did not lead to a
    // cabinet and the form holds the reason.
    ASSERT_NE(window, nullptr) << signup->error_label()->text().toStdString();
    run_deferred_deletes();
    EXPECT_EQ(gui.registration_window(), nullptr);
    // The label that reads "Developer License" for the super administrator carries the company's
    // name in this cabinet.
    EXPECT_EQ(texts_of(window, "licenseType"), std::vector<QString>{"Orbit Voice"});
    EXPECT_EQ(texts_of(window, "userRole"), std::vector<QString>{"company_administrator"});
    EXPECT_EQ(gui.current_session().session().company_name, "Orbit Voice");
}

TEST_F(GuiApplicationTest, AWindowThatCannotOpenClearsTheSessionAndGivesAFreshLogin) {
    GuiApplication gui(application());
    gui.start();
    QPointer<LoginWindow> first = gui.login_window();
    UserSession viewer;
    viewer.username = "Vic";
    viewer.role = "Viewer";
    viewer.access_token = "t";
    // Skips the server, so the flow can be given a role that has no cabinet. The outcome is
    // checked straight after the signal, with no event processing between.
    emit first->authenticated(viewer);

    EXPECT_FALSE(gui.current_session().is_authenticated());
    EXPECT_EQ(gui.main_window(), nullptr);
    ASSERT_EQ(boxes_->shown.size(), 1u);
    EXPECT_EQ(boxes_->shown[0].kind, "critical");
    EXPECT_EQ(boxes_->shown[0].title, QStringLiteral("Ошибка открытия кабинета"));
    EXPECT_EQ(boxes_->shown[0].text,
              QStringLiteral("Не удалось открыть кабинет для текущей учётной записи.\n\n"
                             "No Desktop cabinet is configured for role: 'Viewer'."));
    // Both pointer comparisons need the old window alive. It is destroyed at
    // run_deferred_deletes() below, after which `first` is null and would prove nothing.
    EXPECT_EQ(boxes_->shown[0].parent, first.data());
    ASSERT_NE(gui.login_window(), nullptr);
    EXPECT_NE(gui.login_window(), first.data());
    run_deferred_deletes();
    EXPECT_TRUE(first.isNull());
}

TEST_F(GuiApplicationTest, AWindowClosedByTheUserEndsTheProgramButTheFlowsOwnClosesDoNot) {
    GuiApplication gui(application());
    QSignalSpy quit(&gui, &GuiApplication::quit_requested);
    gui.start();
    // Switching windows closes the old ones without ending anything.
    QTest::mouseClick(gui.login_window()->registration_button(), Qt::LeftButton);
    QTest::mouseClick(gui.registration_window()->login_button(), Qt::LeftButton);
    EXPECT_EQ(quit.count(), 0);

    // From here the count rises by one for each close made by the user: 1 for the login window, 2
    // for the registration window, 3 for the cabinet.
    gui.login_window()->close();
    EXPECT_EQ(quit.count(), 1);

    // The spy just counts the signal and the flow carries on, so the login window that was closed
    // can still lead to the next one.
    QTest::mouseClick(gui.login_window()->registration_button(), Qt::LeftButton);
    gui.registration_window()->close();
    EXPECT_EQ(quit.count(), 2);

    UserSession operator_session;
    operator_session.username = "Oleg";
    operator_session.role = "Operator";
    operator_session.company_id = "5f0c7a56-3c1e-4f8b-9a52-0d6f1c2b3a41";
    operator_session.access_token = "t";
    QTest::mouseClick(gui.registration_window()->login_button(), Qt::LeftButton);
    emit gui.login_window()->authenticated(operator_session);
    ASSERT_NE(gui.main_window(), nullptr);
    // Opening the cabinet closed the login window, but that was the flow's own doing and must not
    // be counted.
    EXPECT_EQ(quit.count(), 2);
    gui.main_window()->close();
    EXPECT_EQ(quit.count(), 3);
}

TEST_F(GuiApplicationTest, TheUpdateWorkRunsAtStartIsWaitedForAtLogoutAndStopsAtQuit) {
    ScopedSettingsFolder settings;
    UpdateFolders folders;
    // Settings go to a folder of the test's own, where no date of a last check is stored yet; with
    // today's date there, the check at start would not be due.
    settings.use(folders.root() / "settings");
    QSettings().setValue("updates/automatic_install", true);
    Gate page_check;
    // Atomic because the checks run on other threads while this one carries on and reads the
    // values.
    std::atomic<int> checks{0};
    std::atomic<bool> page_check_ended{false};
    auto services = std::make_shared<UpdateServices>(default_update_services());
    services->check = [&] {
        UpdateCheckResult current;
        current.status = "current";
        current.message = "Установлена актуальная версия приложения.";
        // The first call is the automatic check at start and goes straight through. The second
        // comes from the settings page and is held at the gate until the test opens it. The flag
        // is set behind the gate, so true means the check got past it, not merely that it began.
        if (++checks == 2) {
            page_check.pass();
            page_check_ended = true;
        }
        return current;
    };
    // 3,600,000 ms is one hour: the midnight timer is armed, yet cannot fire within the test's
    // waits of up to 60 seconds.
    services->milliseconds_until_midnight = [] { return std::int64_t{3'600'000}; };
    // Installed before the application is created, so that its first check already uses the
    // replaced services.
    ScopedUpdateServices installed(services);
    struct OpenOnExit {
        Gate& gate;
        ~OpenOnExit() { gate.open(); }
    } open_on_exit{page_check};

    GuiApplication gui(application());
    QSignalSpy quit(&gui, &GuiApplication::quit_requested);
    gui.start();
    // Today's check was missing: it runs once the login window is up, and counts for today.
    ASSERT_NE(gui.login_window(), nullptr);
    EXPECT_TRUE(gui.login_window()->isVisible());
    const QString today = QDate::currentDate().toString(Qt::ISODate);
    // qWaitFor keeps processing events while it waits. The stored date marks the check as done, so
    // the count of one that follows is not read too early.
    ASSERT_TRUE(QTest::qWaitFor([&] { return QSettings().value(LAST_AUTOMATIC_CHECK_KEY).toString() == today; }, 60'000));
    EXPECT_EQ(checks, 1);
    EXPECT_TRUE(gui.update_schedule().midnight_timer().isActive());

    UserSession operator_session;
    operator_session.username = "Oleg";
    operator_session.role = "Operator";
    operator_session.company_id = "5f0c7a56-3c1e-4f8b-9a52-0d6f1c2b3a41";
    operator_session.access_token = "t";
    emit gui.login_window()->authenticated(operator_session);
    CabinetWindow* window = gui.main_window();
    ASSERT_NE(window, nullptr);
    // The last navigation entry opens the settings page, which starts the second check. Waiting
    // until it has entered the gate makes sure a check is really under way when the logout begins.
    window->navigation_buttons().back()->click();
    ASSERT_NE(qobject_cast<SettingsPage*>(window->pages()->currentWidget()), nullptr);
    ASSERT_TRUE(page_check.wait_entered(1));

    // The page's check is let go only as the logout begins: the login window may come only after it.
    boxes_->answers = {true};
    // Needs a thread of its own: the click below does not return while the logout waits for the
    // held check, so this thread could not open the gate in time.
    std::thread let_go([&] { page_check.open(); });
    QTest::mouseClick(window->logout_button(), Qt::LeftButton);
    // Read directly after the click and before the join. A logout that did not wait for the check
    // could get here with the flag still false.
    EXPECT_TRUE(page_check_ended);
    let_go.join();
    EXPECT_EQ(gui.main_window(), nullptr);
    ASSERT_NE(gui.login_window(), nullptr);
    run_deferred_deletes();

    gui.quit();
    EXPECT_FALSE(gui.update_schedule().midnight_timer().isActive());
    EXPECT_EQ(quit.count(), 1);
    // One check at start and one from the settings page; the login window shown after the logout
    // started no third, as today's check was already recorded.
    EXPECT_EQ(checks, 2);
}
