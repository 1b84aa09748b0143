// Which window a session opens, what each window refuses, and how the navigation visits its pages.
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QStackedWidget>

#include "desktop/ui/company_dashboard_page.hpp"
#include "desktop/ui/developer_control_center.hpp"
#include "desktop/ui/role_windows.hpp"
#include "desktop/ui/settings_page.hpp"
#include "tests/desktop/ui/widget_support.hpp"
#include "tests/support/loopback_tcp.hpp"
#include "tests/support/scoped_env.hpp"

using namespace quorvel;
using namespace quorvel::desktop;
using namespace quorvel::testing;

namespace {

// Well formed on purpose: the malformed company case replaces it with "acme", and the window tests
// expect to read this exact text in the user block.
const char* COMPANY_ID = "5f0c7a56-3c1e-4f8b-9a52-0d6f1c2b3a41";

// A complete session for a company role, with a name, a token and a company. Tests damage one
// field at a time, so a refusal can be traced to that field. The super administrator flag is not
// touched here; cases that need it set it themselves.
UserSession session_of(const std::string& role) {
    UserSession session;
    session.user_id = "c3d2e1f0-a9b8-4c7d-9e6f-5a4b3c2d1e0f";
    session.username = "Ann";
    session.email = "ann@acme.test";
    session.role = role;
    session.company_id = COMPANY_ID;
    session.access_token = "token-1";
    return session;
}

// Turns the window's dynamic type into a word, so a mismatch prints readable names. The first
// matching cast wins, and a window of none of the four types gives "other", which no case expects.
std::string kind_of(CabinetWindow* window) {
    if (dynamic_cast<DeveloperControlCenter*>(window)) return "developer";
    if (dynamic_cast<CompanyAdministratorWindow*>(window)) return "company_administrator";
    if (dynamic_cast<SupervisorWindow*>(window)) return "supervisor";
    if (dynamic_cast<OperatorWindow*>(window)) return "operator";
    return "other";
}

// A button's text as it is drawn: "&&" shows one ampersand, a lone "&" marks the next letter as a
// keyboard mnemonic and is not drawn.
QString drawn_text(const QString& text) {
    QString drawn;
    for (qsizetype i = 0; i < text.size(); ++i) {
        // Skips the marker and lets the next character be appended, whatever it is: "&Calls" gives
        // "Calls", and "A && B" gives "A & B" because the second ampersand is taken literally. The
        // bound keeps an ampersand at the very end, where there is no character to step to.
        if (text[i] == QLatin1Char('&') && i + 1 < text.size()) ++i;
        drawn += text[i];
    }
    return drawn;
}

// Reads the buttons in navigation order and undoes the mnemonic escaping, so tests can list
// captions as the user sees them, such as "SIP & Telephony".
QStringList captions(const CabinetWindow& window) {
    QStringList out;
    for (const auto* button : window.navigation_buttons()) out << drawn_text(button->text());
    return out;
}

// Nothing listens there, so a window that asks the server gets its answer at once.
struct UnreachableServer {
    ScopedEnv env;
    MessageBoxRecording boxes;  // the pages that load at once report the refused connection
    // The address is read from the environment when a window is created, so an object of this type
    // must exist before the window does.
    UnreachableServer() { env.set("BACKEND_API_URL", "http://127.0.0.1:" + std::to_string(free_loopback_tcp_port())); }
};

}  // namespace

// Every case starts from the same valid company administrator session and applies one change. The
// outcome is reduced to a string either way, a window kind or an exception's text, and compared
// with the same field. A window that opens where a refusal was due fails too, since its kind never
// equals an error text.
TEST(CreateMainWindow, ChoosesTheWindowOrRefusesWithTheTextTheUserReads) {
    UnreachableServer server;
    MessageBoxRecording boxes;  // pages that cannot load say so in boxes
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*change)(UserSession&);
        std::string expected;  // a window kind, or the error's text
    };
    // Case, hyphens and surrounding spaces in a role do not matter: " Company-Administrator " and
    // "company_administrator" open the same window. The flag is checked separately from the role:
    // with it, even "operator" leads to the developer window, and without it the super
    // administrator role is refused. A token of two spaces counts as missing, just like an empty
    // one.
    const std::vector<Case> cases = {
        {"the super administrator flag wins over the role",
         [](UserSession& s) { s.role = "operator"; s.is_super_admin = true; }, "developer"},
        {"a super administrator without the flag",
         [](UserSession& s) { s.role = "Super Administrator"; },
         "A super administrator role must contain is_super_admin=true."},
        {"the role after login", [](UserSession& s) { s.role = "Company Administrator"; }, "company_administrator"},
        {"the role after sign-up", [](UserSession& s) { s.role = "company_administrator"; }, "company_administrator"},
        {"a hyphenated role", [](UserSession& s) { s.role = " Company-Administrator "; }, "company_administrator"},
        {"supervisor", [](UserSession& s) { s.role = "Supervisor"; }, "supervisor"},
        {"operator", [](UserSession& s) { s.role = "Operator"; }, "operator"},
        {"an unknown role", [](UserSession& s) { s.role = "Viewer"; },
         "No Desktop cabinet is configured for role: 'Viewer'."},
        {"company administrator without a token", [](UserSession& s) { s.access_token.clear(); },
         "Company administrator session does not contain access token."},
        {"supervisor without a company", [](UserSession& s) { s.role = "Supervisor"; s.company_id.clear(); },
         "Supervisor account does not contain company_id."},
        {"operator with a malformed company", [](UserSession& s) { s.role = "Operator"; s.company_id = "acme"; },
         "Operator session contains invalid company_id."},
        {"operator without a token", [](UserSession& s) { s.role = "Operator"; s.access_token = "  "; },
         "Operator session does not contain access token."},
        {"super administrator without a token",
         [](UserSession& s) { s.is_super_admin = true; s.access_token.clear(); },
         "Authenticated session does not contain access token."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UserSession session = session_of("Company Administrator");
        c.change(session);
        // The factory takes the holder of the session, not the session itself, so the changed copy
        // has to be logged in first.
        CurrentSession current;
        current.login(session);
        try {
            const auto window = create_main_window(current);
            EXPECT_EQ(kind_of(window.get()), c.expected);
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), c.expected);
        }
    }

    // Never logged in, so the refusal must come from the missing user and not from a bad field.
    CurrentSession nobody;
    try {
        create_main_window(nobody);
        // Reached only if no exception was thrown. FAIL then records the failure and returns from
        // the test.
        FAIL() << "a window without a session";
    } catch (const StateError& e) {
        EXPECT_STREQ(e.what(), "Main window requires an authenticated user.");
    }
}

TEST(CreateMainWindow, ABlankServerAddressStopsEveryCabinet) {
    ScopedEnv env;
    env.set("BACKEND_API_URL", "   ");
    // Covers the three company roles and the flagged super administrator. The role "x" belongs to
    // no cabinet, so only the flag can lead that session to a window. The three spaces set above
    // must count as no address at all, with the same text in every cabinet.
    for (const auto& [role, is_super] : {std::pair{"Operator", false}, std::pair{"Supervisor", false},
                                         std::pair{"Company Administrator", false}, std::pair{"x", true}}) {
        SCOPED_TRACE(role);
        UserSession session = session_of(role);
        session.is_super_admin = is_super;
        CurrentSession current;
        current.login(session);
        try {
            create_main_window(current);
            FAIL() << "opened without a server address";
        } catch (const StateError& e) {
            EXPECT_STREQ(e.what(), "BACKEND_API_URL is not configured.");
        }
    }
}

TEST(RoleWindows, EachCompanyRoleShowsItsNavigationUserBlockAndFirstPage) {
    UnreachableServer server;
    MessageBoxRecording boxes;  // pages that cannot load say so in boxes
    struct Case {
        const char* role;
        const char* title;
        QStringList captions;
        const char* first_page;  // a placeholder's title, or the call dashboard's eyebrow
    };
    const std::vector<Case> cases = {
        {"Company Administrator", "Quorvel Platform — Company Administrator — Ann",
         {"Dashboard", "Company", "Employees", "Invitations", "SIP & Telephony", "WhatsApp", "Calls",
          "AI Configuration", "Usage", "Settings"},
         "COMPANY ADMINISTRATOR"},
        {"Supervisor", "Quorvel Platform — Supervisor — Ann",
         {"Dashboard", "Operators", "Active Calls", "Call History", "Transcripts", "Quality", "Alerts", "Settings"},
         "SUPERVISOR"},
        {"Operator", "Quorvel Platform — Operator Workspace — Ann",
         {"Workspace", "Calls", "Conversation", "Audio", "Languages", "Status", "Settings"}, "Workspace"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.role);
        CurrentSession current;
        current.login(session_of(c.role));
        // Messages of the previous role's window are dropped, so a "Dashboard" box found below
        // must come from the window created next.
        boxes->shown.clear();
        const auto window = create_main_window(current);
        EXPECT_EQ(window->windowTitle(), QString::fromUtf8(c.title));
        EXPECT_EQ(window->minimumSize(), QSize(1050, 680));
        // Compared as a whole list, so a missing, extra or misplaced section fails, not just a
        // renamed one.
        EXPECT_EQ(captions(*window), c.captions);
        // Exactly the first button is checked and its page shown.
        for (std::size_t i = 0; i < window->navigation_buttons().size(); ++i) {
            EXPECT_EQ(window->navigation_buttons()[i]->isChecked(), i == 0);
        }
        EXPECT_EQ(window->pages()->currentIndex(), 0);
        QWidget* first = window->pages()->currentWidget();
        // The administrator and the supervisor start on the call dashboard, the operator on a
        // placeholder. The type of the page decides which element is compared with first_page.
        if (auto* dashboard = qobject_cast<CompanyDashboardPage*>(first)) {
            // The company's call dashboard, which could not reach the server and said so.
            EXPECT_EQ(dashboard->eyebrow()->text(), QString::fromUtf8(c.first_page));
            // Searched by title rather than taken by position, because other pages that load while
            // the window is built may report the refused connection as well.
            const auto box = std::find_if(boxes->shown.begin(), boxes->shown.end(),
                                          [](const RecordedMessage& m) { return m.title == "Dashboard"; });
            // Stops the test before the iterator is dereferenced when no such box was recorded.
            ASSERT_NE(box, boxes->shown.end());
            // The text has two parts separated by a blank line: what the page could not do, then
            // the client's own error.
            EXPECT_EQ(box->text, QStringLiteral("Не удалось загрузить звонки.\n\nCannot connect to Backend API."));
        } else {
            EXPECT_EQ(texts_of(first, "pageTitle"), std::vector<QString>{c.first_page});
        }
        EXPECT_EQ(texts_of(window.get(), "userRole"), std::vector<QString>{c.role});
        EXPECT_EQ(texts_of(window.get(), "licenseType"),
                  std::vector<QString>{QStringLiteral("Компания: ") + COMPANY_ID});
        // Settings is the settings page; a placeholder names its caption in its note.
        window->navigation_buttons().back()->click();
        // The page index follows the button order: ten captions for the administrator put Settings
        // at index 9.
        EXPECT_EQ(window->pages()->currentIndex(), static_cast<int>(c.captions.size()) - 1);
        EXPECT_NE(qobject_cast<SettingsPage*>(window->pages()->currentWidget()), nullptr);
        // The section just before Settings is a placeholder for every role here: "Usage", "Alerts"
        // and "Status".
        const QString placeholder = c.captions[c.captions.size() - 2];
        window->navigation_buttons()[c.captions.size() - 2]->click();
        // Looks through all labels below the page and accepts any match, so the test does not
        // depend on how the placeholder nests them.
        const auto notes = window->pages()->currentWidget()->findChildren<QLabel*>();
        EXPECT_TRUE(std::any_of(notes.begin(), notes.end(), [&](const QLabel* l) {
            return l->text() ==
                   QStringLiteral("Раздел «%1» подготовлен для подключения следующего функционального модуля.").arg(placeholder);
        }));
        // Returns to the first page before the picture is taken, so each role's image shows its
        // opening view. The normalised role keeps the image names distinct.
        window->navigation_buttons().front()->click();
        grab_and_check(window.get(), std::string("role_window_") + RoleControlCenter::normalize_role(c.role));
    }
}

TEST(RoleWindows, AWindowOfOneRoleRefusesAnotherRolesSession) {
    UnreachableServer server;
    CurrentSession current;
    current.login(session_of("Operator"));
    try {
        // Built directly, not through create_main_window, which would have picked the operator's
        // window. The refusal therefore has to come from the window's own check of the role.
        SupervisorWindow window(current);
        FAIL() << "an operator opened the supervisor's window";
    } catch (const PermissionError& e) {
        EXPECT_STREQ(e.what(), "The authenticated account cannot open this cabinet.");
    }
}

namespace {

// A cabinet whose second page cannot be built.
class BrokenCabinet : public RoleControlCenter {
public:
    // Static because the constructor throws: no object is left afterwards from which a member
    // could be read.
    static inline int built = 0;
    explicit BrokenCabinet(CurrentSession& current) : RoleControlCenter(current, Cabinet{}) {
        // Each page comes as a function that builds it. The second one throws, and the third would
        // raise the counter to 2 if building went on after the failure.
        build_interface({{"First", "", [] { ++built; return new QWidget; }},
                         {"Second", "", []() -> QWidget* { throw StateError("Calls could not be loaded."); }},
                         {"Third", "", [] { ++built; return new QWidget; }}});
    }
};

}  // namespace

TEST(RoleWindows, APageThatFailsWhileBuiltFailsTheWholeWindow) {
    CurrentSession current;
    current.login(session_of("Operator"));
    try {
        // The exception leaves the constructor, so the window never comes into being, and the
        // page's own message has to reach the caller unchanged.
        BrokenCabinet window(current);
        FAIL() << "a window opened without its page";
    } catch (const StateError& e) {
        EXPECT_STREQ(e.what(), "Calls could not be loaded.");
    }
    EXPECT_EQ(BrokenCabinet::built, 1);  // pages are built in order; none after the failure
}

namespace {

// Derives from both bases because the window receives its pages as widgets and refreshes those
// that also implement RefreshablePage.
class CountingPage : public QWidget, public RefreshablePage {
public:
    int refreshes = 0;
    void refresh() override { ++refreshes; }
};

// The smallest window with navigation. The page without refresh() sits in the middle, so a visit
// to a page that cannot be refreshed is exercised too.
class TwoPageWindow : public CabinetWindow {
public:
    CountingPage* first = new CountingPage;
    QWidget* plain = new QWidget;
    CountingPage* third = new CountingPage;
    TwoPageWindow() {
        add_page("One", first);
        add_page("Two", plain);
        add_page("Three", third);
        // Comes after the pages have been added. By the time the constructor returns, the first
        // page must already have been visited and refreshed once.
        finish_navigation();
    }
};

}  // namespace

// Adding a page does not refresh it: after construction the first page counts 1 for being shown
// and the third still 0. The clicks then go third, second, first, third, which brings the first
// page to 1 + 1 = 2 and the third to 0 + 2 = 2.
TEST(CabinetNavigation, EveryVisitRefreshesItsPageTheFirstIncluded) {
    TwoPageWindow window;
    EXPECT_EQ(window.first->refreshes, 1);
    EXPECT_EQ(window.third->refreshes, 0);
    QTest::mouseClick(window.navigation_buttons()[2], Qt::LeftButton);
    QTest::mouseClick(window.navigation_buttons()[1], Qt::LeftButton);
    QTest::mouseClick(window.navigation_buttons()[0], Qt::LeftButton);
    QTest::mouseClick(window.navigation_buttons()[2], Qt::LeftButton);
    EXPECT_EQ(window.first->refreshes, 2);
    EXPECT_EQ(window.third->refreshes, 2);
    int checked = 0;
    // Counting the checked buttons shows that each click released the previous one; the next check
    // alone would miss a second button left pressed.
    for (const auto* button : window.navigation_buttons()) checked += button->isChecked() ? 1 : 0;
    EXPECT_EQ(checked, 1);
    EXPECT_TRUE(window.navigation_buttons()[2]->isChecked());
}

TEST(CabinetNavigation, LogoutAsksFirstAndOnlyYesRequestsIt) {
    MessageBoxRecording boxes;
    TwoPageWindow window;
    QSignalSpy logout(&window, &CabinetWindow::logout_requested);
    // Answers are used in order: the first click is told no, the second yes.
    boxes->answers = {false, true};
    QTest::mouseClick(window.logout_button(), Qt::LeftButton);
    // After a refusal no signal may go out, and the window must still be usable, as the second
    // click relies on it.
    EXPECT_EQ(logout.count(), 0);
    QTest::mouseClick(window.logout_button(), Qt::LeftButton);
    EXPECT_EQ(logout.count(), 1);
    // Two clicks, two questions: a refusal is not remembered, and agreeing is asked for every
    // time. ASSERT protects the indexed reads below.
    ASSERT_EQ(boxes->shown.size(), 2u);
    EXPECT_EQ(boxes->shown[0].kind, "question");
    EXPECT_EQ(boxes->shown[0].title, QStringLiteral("Выход"));
    EXPECT_EQ(boxes->shown[0].text, QStringLiteral("Завершить текущую сессию и вернуться в окно входа?"));
    // The question belongs to this window, so it appears over it.
    EXPECT_EQ(boxes->shown[0].parent, &window);
}
