// The login window against the real server: every refusal's text, what stays typed, and the one
// successful login.
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>

#include "desktop/api/backend_client.hpp"
#include "desktop/auth/backend_auth_service.hpp"
#include "desktop/ui/login_window.hpp"
#include "tests/desktop/ui/widget_support.hpp"
#include "tests/support/loopback_tcp.hpp"

using namespace quorvel;
using namespace quorvel::desktop;
using namespace quorvel::testing;

namespace {

// A company administrator whom the super administrator then suspends: the server refuses them 403.
const std::pair<std::string, std::string>& suspended_account() {
    // The lambda initialises a static, so the registration and the suspension run once, on the
    // first call. Later calls return a reference to the same stored pair, which stays valid until
    // the process ends.
    static const auto account = [] {
        ServerProcess& server = shared_server();
        BackendClient public_client(server.base_url());
        // Registering needs no token, so this client is built from the address alone. Its reply
        // supplies the user and company ids that the update below has to name.
        const auto registration = public_client.register_company(
            {"Suspended Co", std::nullopt, "office@suspended.test", "Sam Suspended", "sam@suspended.test",
             "Suspended-Password-77"});
        // Signing in as the super administrator serves one purpose here: its access token goes
        // into the client that changes the new user's status.
        const UserSession root =
            BackendAuthService(server.base_url()).authenticate(server.super_admin_email(), server.super_admin_password());
        BackendClient admin(server.base_url(), BackendClient::DEFAULT_TIMEOUT_SECONDS, root.access_token);
        // The update carries the user's fields along with the status. Name and e-mail repeat what
        // was registered, so the pair returned below still names this account.
        admin.update_platform_user(registration.platform_user_id,
                                   {registration.company_id, "Sam Suspended", "sam@suspended.test",
                                    PlatformUserRole::COMPANY_ADMINISTRATOR, PlatformUserStatus::SUSPENDED});
        return std::pair<std::string, std::string>("sam@suspended.test", "Suspended-Password-77");
    }();
    return account;
}

// Picks a free port and leaves it without a listener, so a connection attempt should be refused at
// once instead of running into a timeout.
std::string closed_address() { return "http://127.0.0.1:" + std::to_string(free_loopback_tcp_port()); }

// The idle state of the form: inputs and both buttons enabled, and the login button back to its
// resting caption. While an attempt runs, and after a successful one, that caption is
// "Подключение..." instead.
void expect_ready(LoginWindow& window) {
    EXPECT_TRUE(window.email_input()->isEnabled());
    EXPECT_TRUE(window.password_input()->isEnabled());
    EXPECT_TRUE(window.login_button()->isEnabled());
    EXPECT_TRUE(window.registration_button()->isEnabled());
    EXPECT_EQ(window.login_button()->text(), QStringLiteral("Войти"));
}

}  // namespace

TEST(LoginWindow, EachRefusalShowsItsTextAndOnlyAnAuthenticationRefusalClearsThePassword) {
    ServerProcess& server = shared_server();
    // Taken before the table is built, so the account is already suspended when its case signs in.
    const auto& suspended = suspended_account();
    // The address is part of the case because the last one must aim at a port where nobody
    // answers, while the others use the shared server.
    struct Case {
        const char* name;
        std::string base_url;
        std::string email;
        std::string password;
        const char* message;
    };
    // Each row breaks one thing and keeps the rest plausible, so the message can have one cause.
    // Two spaces count as an empty e-mail, and that row has a password so that the password check
    // cannot be what answers.
    const std::vector<Case> cases = {
        {"empty e-mail", server.base_url(), "  ", "whatever-1", "Введите электронную почту."},
        {"empty password", server.base_url(), server.super_admin_email(), "", "Введите пароль."},
        {"wrong password", server.base_url(), server.super_admin_email(), "Wrong-Password-1",
         "Неверная электронная почта или пароль."},
        {"suspended employee", server.base_url(), suspended.first, suspended.second,
         "Учётная запись заблокирована или недоступна."},
        {"unreachable server", closed_address(), server.super_admin_email(), "whatever-1",
         "Не удалось подключиться к Backend API."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new service and window for each case keep an earlier error text or typed value from
        // satisfying a later check.
        BackendAuthService service(c.base_url);
        LoginWindow window(service);
        window.show();
        window.activateWindow();
        // A widget reports focus only while its window is active, so the focus check below depends
        // on this wait. A failure here ends the whole test, not just the current case.
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
        QSignalSpy authenticated(&window, &LoginWindow::authenticated);
        QTest::keyClicks(window.email_input(), QString::fromStdString(c.email));
        QTest::keyClicks(window.password_input(), QString::fromStdString(c.password));
        // The checks follow with no wait in between, so the attempt has to be over, error shown
        // and form enabled again, by the time this click returns.
        QTest::mouseClick(window.login_button(), Qt::LeftButton);

        EXPECT_EQ(authenticated.count(), 0);
        EXPECT_FALSE(window.error_label()->isHidden());
        EXPECT_EQ(window.error_label()->text(), QString::fromUtf8(c.message));
        // The address must stay exactly as typed; for the first case that means both spaces are
        // still there, not trimmed away.
        EXPECT_EQ(window.email_input()->text(), QString::fromStdString(c.email));
        EXPECT_TRUE(window.password_input()->text().isEmpty());
        EXPECT_TRUE(window.password_input()->hasFocus());
        expect_ready(window);
    }
}

TEST(LoginWindow, EnterInTheEmailFieldMovesOnAndEnterInThePasswordFieldSignsIn) {
    ServerProcess& server = shared_server();
    BackendAuthService service(server.base_url());
    LoginWindow window(service);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    EXPECT_TRUE(window.email_input()->hasFocus());
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Quorvel Platform — Вход"));
    EXPECT_EQ(window.size(), QSize(480, 640));
    grab_and_check(&window, "login_window");

    QSignalSpy authenticated(&window, &LoginWindow::authenticated);
    QTest::keyClicks(window.email_input(), QString::fromStdString(server.super_admin_email()));
    QTest::keyClicks(window.password_input(), QString::fromStdString(server.super_admin_password()));
    // Typing through QTest goes straight to the given widget and does not depend on focus. Focus
    // is put on the e-mail field explicitly, so finding it on the password field afterwards shows
    // that Enter moved it.
    window.email_input()->setFocus();
    // Both fields already hold valid credentials, so an Enter that submitted the form would emit
    // the signal. A count of zero therefore proves that it merely moved on.
    QTest::keyClick(window.email_input(), Qt::Key_Return);
    EXPECT_EQ(authenticated.count(), 0);
    EXPECT_TRUE(window.password_input()->hasFocus());
    EXPECT_TRUE(window.error_label()->isHidden());
    expect_ready(window);

    QTest::keyClick(window.password_input(), Qt::Key_Return);
    // Has to be an ASSERT: the next line reads the first recorded emission, which does not exist
    // if the count is zero.
    ASSERT_EQ(authenticated.count(), 1);
    const auto session = authenticated.at(0).at(0).value<UserSession>();
    EXPECT_TRUE(session.is_super_admin);
    EXPECT_EQ(session.email, server.super_admin_email());
    // Signed in: the form stays disabled until the application replaces the window.
    EXPECT_FALSE(window.login_button()->isEnabled());
    EXPECT_FALSE(window.email_input()->isEnabled());
    EXPECT_EQ(window.login_button()->text(), QStringLiteral("Подключение..."));
    // A disabled button ignores the click, so the count stays at one and no second session is
    // announced.
    QTest::mouseClick(window.login_button(), Qt::LeftButton);
    EXPECT_EQ(authenticated.count(), 1);
}

TEST(LoginWindow, TheSignUpButtonAsksForTheCompanySignUp) {
    // No sign-in is attempted in this test, so the address does not have to answer.
    BackendAuthService service("http://127.0.0.1:9");
    LoginWindow window(service);
    QSignalSpy requested(&window, &LoginWindow::registration_requested);
    QTest::mouseClick(window.registration_button(), Qt::LeftButton);
    EXPECT_EQ(requested.count(), 1);
}
