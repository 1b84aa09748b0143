// The platform dashboard rebuilt from each snapshot, and the super administrator's window around it.
#include <QtTest/QTest>
#include <QtWidgets/QFrame>
#include <QtWidgets/QLayout>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QStackedWidget>

#include "desktop/services/platform_status_service.hpp"
#include "desktop/ui/dashboard_page.hpp"
#include "desktop/ui/developer_control_center.hpp"
#include "tests/desktop/ui/widget_support.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/scripted_http_peer.hpp"

using namespace quorvel;
using namespace quorvel::desktop;
using namespace quorvel::testing;

namespace {

// Checks the dashboard page alone over a PlatformStatusService and again inside the
// DeveloperControlCenter, where a scripted HTTP peer plays the backend. The tests set
// BACKEND_API_URL and log a root_session() into CurrentSession before building the service or
// window, because the first snapshot depends on both. Results are read back through Qt object
// names, so renaming a widget in the page breaks these checks. A rebuilt page leaves its old
// widgets to deferred deletion, so they are flushed before widgets are counted or measured.
UserSession root_session() {
    UserSession session;
    session.username = "Root";
    session.role = "Super Administrator";
    session.license_type = "Developer";
    session.access_token = "token-1";
    session.is_super_admin = true;
    return session;
}

// findChildren searches the whole subtree, so the count covers widgets at any depth below `root`,
// but not `root` itself.
int count_named(const QWidget* root, const char* name) {
    int count = 0;
    for (const QWidget* child : root->findChildren<QWidget*>(name)) count += child ? 1 : 0;
    return count;
}

}  // namespace

TEST(DashboardPage, RefreshesLeaveExactlyOneBuildOfThePage) {
    ScopedEnv env;
    // A lone space sets the variable without giving an address; the page must then show "Not
    // configured" and zero counts instead of failing.
    env.set("BACKEND_API_URL", " ");
    CurrentSession current;
    current.login(root_session());
    PlatformStatusService service(current);
    DashboardPage page(service);
    // Two refreshes by different routes, the direct call and the button, so that a build left
    // behind by either would double the counts below.
    page.refresh();
    QTest::mouseClick(page.findChildren<QPushButton*>("secondaryButton").front(), Qt::LeftButton);
    // Widgets handed to deleteLater stay children of the page until the event is delivered, and
    // findChildren would still count them.
    run_deferred_deletes();

    const QWidget* body = page.findChild<QWidget*>("pageBody");
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(body->layout()->count(), 5);  // header, counters, two panels, stretch
    EXPECT_EQ(count_named(&page, "pageTitle"), 1);
    EXPECT_EQ(count_named(&page, "dashboardCard"), 4);
    EXPECT_EQ(count_named(&page, "dashboardPanel"), 2);
    EXPECT_EQ(count_named(&page, "serviceStatusRow"), 4);
    EXPECT_EQ(count_named(&page, "environmentValue"), 6);
    EXPECT_EQ(page.findChildren<QPushButton*>().size(), 1);
    EXPECT_EQ(texts_of(&page, "dashboardCardValue"), (std::vector<QString>{"0", "0", "0", "1"}));
    // The blank address: its row unavailable, amber dot and pill.
    EXPECT_EQ(texts_of(&page, "serviceStatusUnavailable").front(), QStringLiteral("Not configured"));
    // Three unavailable and one available add up to the four service rows, so no row is left
    // without a state.
    EXPECT_EQ(count_named(&page, "statusUnavailable"), 3);
    EXPECT_EQ(count_named(&page, "statusAvailable"), 1);
    EXPECT_TRUE(texts_of(&page, "dashboardUpdatedAt").front().startsWith(QStringLiteral("Обновлено: ")));
}

TEST(DeveloperControlCenter, OpensOnTheDashboardAfterTwoSnapshotsWithPlaceholdersForTheRest) {
    const std::string healthy = R"({"status":"ok","service":"Quorvel Platform Backend","version":"2.0.0-dev"})";
    const std::string list = R"({"items":[],"total":2})";
    // A snapshot uses three replies in this order: the health check, then two lists. Six replies
    // therefore cover exactly two snapshots; changing the order of the service's requests means
    // changing this script too.
    ScriptedHttpPeer peer({PeerAction::json(200, healthy), PeerAction::json(200, list), PeerAction::json(200, list),
                           PeerAction::json(200, healthy), PeerAction::json(200, list), PeerAction::json(200, list)});
    ScopedEnv env;
    env.set("BACKEND_API_URL", peer.base_url());
    CurrentSession current;
    UserSession session = root_session();
    session.email.clear();
    current.login(session);
    DeveloperControlCenter window(current);

    int health_checks = 0;
    // There is one health check per snapshot, so counting that target counts the snapshots,
    // whatever else was requested.
    for (const auto& request : peer.requests()) health_checks += request.target == "/health" ? 1 : 0;
    EXPECT_EQ(health_checks, 2);
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Quorvel Platform — Root"));
    EXPECT_TRUE(window.navigation_buttons().front()->isChecked());
    EXPECT_EQ(window.navigation_buttons().size(), 12u);
    // No e-mail, no e-mail line; the plan label reads as a licence.
    EXPECT_EQ(texts_of(window.findChild<QFrame*>("sidebar"), "pageDescription").size(), 0u);
    EXPECT_EQ(texts_of(&window, "licenseType"), std::vector<QString>{"Developer License"});

    // The index counts from zero: this is the seventh of the twelve buttons.
    window.navigation_buttons()[6]->click();
    QWidget* voice_lab = window.pages()->currentWidget();
    EXPECT_EQ(texts_of(voice_lab, "pageTitle"), std::vector<QString>{"Voice Lab"});
    const auto about = voice_lab->findChildren<QLabel*>("pageDescription");
    ASSERT_EQ(about.size(), 1);
    EXPECT_EQ(about.front()->text(), QStringLiteral("Голосовые профили и тестирование"));
    EXPECT_FALSE(about.front()->wordWrap());
    const auto labels = voice_lab->findChildren<QLabel*>();
    EXPECT_TRUE(std::any_of(labels.begin(), labels.end(), [](const QLabel* l) {
        return l->text() == QStringLiteral("Модуль «Voice Lab» будет подключён на следующем этапе разработки.");
    }));
}

// At the smallest window the program allows the service rows keep their full height and the page
// scrolls to the last of them; at the usual size they are not squeezed either.
TEST(DashboardPage, TheServiceRowsKeepTheirHeightAndThePageScrollsInASmallWindow) {
    const std::string healthy = R"({"status":"ok","service":"Quorvel Platform Backend","version":"2.0.0-dev"})";
    const std::string list = R"({"items":[],"total":2})";
    // Replies for a single snapshot are enough here: the first test shows that the four rows are
    // built even without a backend.
    ScriptedHttpPeer peer({PeerAction::json(200, healthy), PeerAction::json(200, list), PeerAction::json(200, list)});
    ScopedEnv env;
    env.set("BACKEND_API_URL", peer.base_url());
    CurrentSession current;
    current.login(root_session());
    DeveloperControlCenter window(current);
    // The same window serves both passes, so the second one also covers growing a page already
    // laid out at the small size.
    for (const QSize size : {QSize(1050, 680), QSize(1280, 800)}) {
        SCOPED_TRACE(size.width());
        window.resize(size);
        window.show();
        // Resizing and layout arrive as events; heights read before this would be those of the
        // previous size.
        QCoreApplication::processEvents();
        auto* page = qobject_cast<DashboardPage*>(window.pages()->currentWidget());
        ASSERT_NE(page, nullptr);
        run_deferred_deletes();  // the first snapshot's rows
        auto* scroll = page->findChild<QScrollArea*>("pageScroll");
        ASSERT_NE(scroll, nullptr);
        const auto rows = page->findChildren<QFrame*>("serviceStatusRow");
        ASSERT_EQ(rows.size(), 4);
        // A layout short of room can press a row below its minimum size hint, which would cut off
        // its text.
        for (const QFrame* row : rows) EXPECT_GE(row->height(), row->minimumSizeHint().height());
        scroll->ensureWidgetVisible(rows.back());
        // Lets the scroll take effect first. The visible region is what remains after clipping by
        // the viewport, so an empty one means the last row cannot be reached.
        QCoreApplication::processEvents();
        EXPECT_FALSE(rows.back()->visibleRegion().isEmpty());
        grab_and_check(&window, "dashboard_" + std::to_string(size.width()) + "x" + std::to_string(size.height()));
    }
}
