// Windows and pages at the screen and window sizes users have: the sign-up window on a laptop screen,
// the list pages' filters and every page's buttons in the smallest signed-in window.
#include <QtTest/QTest>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QStackedWidget>
#include <set>
#include <string>
#include <vector>

#include "desktop/api/backend_client.hpp"
#include "desktop/auth/backend_auth_service.hpp"
#include "desktop/session/current_session.hpp"
#include "desktop/ui/role_windows.hpp"
#include "desktop/ui/companies_page.hpp"
#include "desktop/ui/company_registration_window.hpp"
#include "desktop/ui/users_page.hpp"
#include "tests/desktop/ui/page_fixtures.hpp"
#include "tests/desktop/ui/widget_support.hpp"
#include "tests/support/loopback_tcp.hpp"
#include "tests/support/scoped_env.hpp"

using namespace quorvel;
using namespace quorvel::desktop;
using namespace quorvel::testing;

namespace {

// The part of `widget` that can be seen inside `window` (scroll areas and the window's edge clip it).
QRect seen_part(const QWidget* widget, const QWidget* window) {
    const QRect bounds = widget->visibleRegion().boundingRect();
    return QRect(widget->mapTo(window, bounds.topLeft()), bounds.size());
}

void sign_in(CurrentSession& current, const std::string& email, const std::string& password) {
    current.login(BackendAuthService(shared_server().base_url(), 30.0).authenticate(email, password));
}

void sign_in_super_administrator(CurrentSession& current) {
    sign_in(current, shared_server().super_admin_email(), shared_server().super_admin_password());
}

struct Viewer {
    const char* name;
    std::string email;
    std::string password;
};

// The window with the most pages and a company administrator's (of `tenant`).
std::vector<Viewer> super_and_company_administrators(const SeededTenant& tenant) {
    return {{"super", shared_server().super_admin_email(), shared_server().super_admin_password()},
            {"company", tenant.admin_email, tenant.admin_password}};
}

}  // namespace

// On a 1366 × 768 screen less a 40 px panel the window and its frame fit, and both buttons can be
// seen whole without scrolling; a tall screen keeps the window's full size.
TEST(WindowFit, TheSignUpWindowFitsALaptopScreenWithItsButtonsInSight) {
    MessageBoxRecording boxes;
    const BackendClient client("http://127.0.0.1:" + std::to_string(free_loopback_tcp_port()), 5.0);
    struct Case {
        QSize screen;
        int expected_height;  // 0: whatever fits
    };
    for (const Case& k : {Case{{1366, 768}, 0}, Case{{1920, 1080}, 820}}) {
        SCOPED_TRACE(k.screen.height());
        CompanyRegistrationWindow window(client);
        const QRect available(QPoint(0, 0), k.screen - QSize(0, 40));
        window.fit_to_screen(available);
        window.show();
        QCoreApplication::processEvents();
        EXPECT_LE(window.height() + 40, available.height());
        if (k.expected_height) {
            EXPECT_EQ(window.size(), QSize(620, k.expected_height));
        }
        for (const QPushButton* button : {window.submit_button(), window.login_button()}) {
            EXPECT_EQ(seen_part(button, &window).size(), button->size()) << button->text().toStdString();
            EXPECT_TRUE(window.rect().contains(seen_part(button, &window))) << button->text().toStdString();
        }
        grab_and_check(&window, "sign_up_" + std::to_string(k.screen.width()) + "x" + std::to_string(k.screen.height()));
    }
}

// With a company whose name is long, in the smallest signed-in window, no filter control lies over
// another and the search field keeps room to type.
TEST(WindowFit, TheUsersPageFiltersNeverCoverTheSearchField) {
    MessageBoxRecording boxes;
    ScopedEnv env;
    env.set("BACKEND_API_URL", shared_server().base_url());
    const std::string tag = unique_tag("fit");
    const SeededTenant tenant = seed_company(tag);
    const BackendClient root = client_with(super_admin_token());
    root.update_company(tenant.company_id(), {"Company " + tag + " Long Distance Interpreting Services International",
                                              "office@" + tag + ".test", std::nullopt, CompanyLicenseType::TRIAL,
                                              CompanyStatus::ACTIVE});
    CurrentSession current;
    sign_in_super_administrator(current);
    const auto window = create_main_window(current);
    window->resize(1050, 680);
    window->show();
    UsersPage* page = nullptr;
    for (QPushButton* button : window->navigation_buttons()) {
        if (button->text() != QStringLiteral("Users")) continue;
        button->click();
        page = qobject_cast<UsersPage*>(window->pages()->currentWidget());
    }
    ASSERT_NE(page, nullptr);
    QCoreApplication::processEvents();
    const std::vector<QWidget*> controls = {page->search_input(), page->company_filter(), page->role_filter(),
                                            page->status_filter(), page->hide_archived(), page->reset_button()};
    for (std::size_t i = 0; i < controls.size(); ++i) {
        for (std::size_t j = i + 1; j < controls.size(); ++j) {
            const QRect a(controls[i]->mapTo(page, QPoint(0, 0)), controls[i]->size());
            const QRect b(controls[j]->mapTo(page, QPoint(0, 0)), controls[j]->size());
            EXPECT_FALSE(a.intersects(b)) << i << " over " << j;
        }
    }
    EXPECT_GE(page->search_input()->width(), 180);
    grab_and_check(window.get(), "users_page_filters_1050x680", false);
}

namespace {

// What the user cannot use whole on `page`: buttons and switches squeezed under their natural width or
// cut at an edge, and controls that lie outside their scroll area's view with no scroll bar to bring
// them in. Each fault is the control's caption (or type) and what is wrong.
std::vector<std::string> unusable_controls(QWidget* page, const QWidget* window) {
    std::vector<std::string> faults;
    for (QWidget* control : page->findChildren<QWidget*>()) {
        auto* button = qobject_cast<QAbstractButton*>(control);
        const bool captioned = qobject_cast<QPushButton*>(control) || qobject_cast<QCheckBox*>(control);
        if (!captioned && !qobject_cast<QComboBox*>(control) && !qobject_cast<QLineEdit*>(control)) continue;
        if (!control->isVisible()) continue;
        const std::string name = button ? button->text().toStdString() : control->metaObject()->className();
        if (captioned && !control->visibleRegion().isEmpty() &&
            (control->width() < control->sizeHint().width() ||
             seen_part(control, window).width() != control->width())) {
            faults.push_back(name + ": " + std::to_string(seen_part(control, window).width()) + " of " +
                             std::to_string(control->sizeHint().width()) + " px shown");
        }
        const QScrollArea* area = nullptr;  // the nearest one, up to the page (which may be one itself)
        for (QWidget* above = control->parentWidget(); above; above = above->parentWidget()) {
            area = qobject_cast<QScrollArea*>(above);
            if (area || above == page) break;
        }
        const QWidget* view = area ? area->viewport() : page;
        const QRect place(control->mapTo(view->window(), QPoint(0, 0)) - view->mapTo(view->window(), QPoint(0, 0)),
                          control->size());
        const bool right_of_view = place.right() >= view->width();
        const bool below_view = place.bottom() >= view->height();
        if ((right_of_view && !(area && area->horizontalScrollBar()->isVisible())) ||
            (below_view && !(area && area->verticalScrollBar()->isVisible()))) {
            faults.push_back(name + ": out of reach");
        }
    }
    return faults;
}

// The fields and lists of `page` that do not wear the theme: a point inside the padding of each one
// in sight shows none of the themed fills (enabled, disabled, the dashboard's own list).
std::vector<std::string> unthemed_fields(QWidget* page, QWidget* window) {
    const QImage picture = window->grab().toImage();
    const std::set<QRgb> themed = {colour("#111318").rgb(), colour("#191c23").rgb(), colour("#11151c").rgb()};
    std::vector<std::string> faults;
    for (QWidget* field : page->findChildren<QWidget*>()) {
        if (!qobject_cast<QComboBox*>(field) && !qobject_cast<QLineEdit*>(field)) continue;
        if (!field->isVisible() || field->visibleRegion().isEmpty()) continue;
        const QPoint inside = field->mapTo(window, QPoint(6, field->height() / 2));
        if (!themed.count(picture.pixelColor(inside).rgb())) {
            faults.push_back(std::string(field->metaObject()->className()) + " at " + std::to_string(inside.x()) + "," +
                             std::to_string(inside.y()) + ": " + picture.pixelColor(inside).name().toStdString());
        }
    }
    return faults;
}

}  // namespace

// The super administrator's window has the most navigation buttons; in the smallest window its
// sidebar still shows the user block, the buttons and the logout button each whole and apart, and
// on every page (the list pages' filter rows the tightest) each button and switch shows its whole
// caption.
TEST(WindowFit, TheSuperAdministratorsSidebarAndFiltersFitTheSmallestWindow) {
    MessageBoxRecording boxes;
    ScopedEnv env;
    env.set("BACKEND_API_URL", shared_server().base_url());
    CurrentSession current;
    sign_in_super_administrator(current);
    const auto window = create_main_window(current);
    window->resize(1050, 680);
    window->show();
    QCoreApplication::processEvents();
    ASSERT_EQ(window->size(), QSize(1050, 680));

    const QWidget* sidebar = window->findChild<QWidget*>(QStringLiteral("sidebar"));
    ASSERT_NE(sidebar, nullptr);
    std::vector<const QWidget*> parts;
    for (const QWidget* child : sidebar->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        if (child->isVisible()) parts.push_back(child);
    }
    ASSERT_GE(parts.size(), 4U);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        EXPECT_TRUE(sidebar->rect().contains(parts[i]->geometry())) << parts[i]->objectName().toStdString();
        for (std::size_t j = i + 1; j < parts.size(); ++j) {
            EXPECT_FALSE(parts[i]->geometry().intersects(parts[j]->geometry()))
                << parts[i]->objectName().toStdString() << " over " << parts[j]->objectName().toStdString();
        }
    }
    EXPECT_EQ(seen_part(window->logout_button(), window.get()).size(), window->logout_button()->size());

    std::set<QString> list_pages_seen;
    for (QPushButton* button : window->navigation_buttons()) {
        SCOPED_TRACE(button->text().toStdString());
        button->click();
        QCoreApplication::processEvents();
        QWidget* page = window->pages()->currentWidget();
        if (qobject_cast<CompaniesPage*>(page) || qobject_cast<UsersPage*>(page)) list_pages_seen.insert(button->text());
        EXPECT_EQ(unusable_controls(page, window.get()), std::vector<std::string>{});
    }
    EXPECT_EQ(list_pages_seen, (std::set<QString>{QStringLiteral("Companies"), QStringLiteral("Users")}));
    grab_and_check(window.get(), "super_sidebar_1050x680", false);
}

// A company administrator's window at its smallest: on every page each control can be used whole,
// scrolled to where the page is larger than the window, and every field wears the theme.
TEST(WindowFit, EveryPageOfACompanyAdministratorsWindowIsUsableInTheSmallestWindow) {
    MessageBoxRecording boxes;
    ScopedEnv env;
    env.set("BACKEND_API_URL", shared_server().base_url());
    const SeededTenant tenant = seed_company(unique_tag("fitc"));
    CurrentSession current;
    sign_in(current, tenant.admin_email, tenant.admin_password);
    const auto window = create_main_window(current);
    window->resize(1050, 680);
    window->show();
    for (QPushButton* button : window->navigation_buttons()) {
        SCOPED_TRACE(button->text().toStdString());
        button->click();
        QCoreApplication::processEvents();
        EXPECT_EQ(unusable_controls(window->pages()->currentWidget(), window.get()), std::vector<std::string>{});
        EXPECT_EQ(unthemed_fields(window->pages()->currentWidget(), window.get()), std::vector<std::string>{});
    }
}

// The current page's navigation button stays in sight when the window shrinks under it, for the
// window with the most buttons and a company administrator's, and when a page is chosen while the
// list is scrolled the other way.
TEST(WindowFit, TheCurrentPagesNavigationButtonStaysInSightAsTheWindowShrinks) {
    MessageBoxRecording boxes;
    ScopedEnv env;
    env.set("BACKEND_API_URL", shared_server().base_url());
    const SeededTenant tenant = seed_company(unique_tag("nav"));
    for (const Viewer& viewer : super_and_company_administrators(tenant)) {
        SCOPED_TRACE(viewer.name);
        CurrentSession current;
        sign_in(current, viewer.email, viewer.password);
        const auto window = create_main_window(current);
        window->resize(1280, 800);
        window->show();
        QCoreApplication::processEvents();
        const auto in_sight = [&](const QPushButton* button) {
            return seen_part(button, window.get()).size() == button->size();
        };
        QPushButton* first = window->navigation_buttons().front();
        QPushButton* last = window->navigation_buttons().back();
        last->click();
        QCoreApplication::processEvents();
        window->resize(1050, 680);
        QCoreApplication::processEvents();
        EXPECT_TRUE(in_sight(last)) << last->text().toStdString();
        first->click();
        QCoreApplication::processEvents();
        EXPECT_TRUE(in_sight(first)) << first->text().toStdString();
        grab_and_check(window.get(), std::string("navigation_in_sight_") + viewer.name, false);
    }
}

// Every page of the super administrator's and of a company administrator's window, against the real
// server, at the smallest window the program allows, the usual one and a laptop's full screen: each
// grabbed under the build's artefacts (for the eye) and none of them blank.
TEST(WindowFit, EveryPageOfTheSignedInWindowsAtTheUsualWindowSizes) {
    MessageBoxRecording boxes;
    ScopedEnv env;
    env.set("BACKEND_API_URL", shared_server().base_url());
    const SeededTenant tenant = seed_company(unique_tag("pgs"));
    for (const Viewer& viewer : super_and_company_administrators(tenant)) {
        SCOPED_TRACE(viewer.name);
        CurrentSession current;
        sign_in(current, viewer.email, viewer.password);
        const auto window = create_main_window(current);
        window->show();
        for (std::size_t i = 0; i < window->navigation_buttons().size(); ++i) {
            QPushButton* button = window->navigation_buttons()[i];
            if (button->text() == QStringLiteral("Settings")) continue;  // its own tests cover it
            button->click();
            for (const QSize size : {QSize(1050, 680), QSize(1280, 800), QSize(1366, 768)}) {
                window->resize(size);
                QCoreApplication::processEvents();
                grab_and_check(window.get(), std::string("page_") + viewer.name + "_" + std::to_string(i) + "_" +
                                                 std::to_string(size.width()) + "x" + std::to_string(size.height()),
                               false);
            }
        }
    }
}
