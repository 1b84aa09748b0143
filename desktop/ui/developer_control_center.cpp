/*
 * Assembles the developer's main window: a sidebar describing the signed-in user and twelve
 * sections to navigate. Construction first insists on an authenticated session, a backend address
 * and an access token, and throws StateError when one is missing. It then creates the client and
 * status service that the working pages share, fills the sidebar and builds every page from one
 * table. Sections without a page factory get a placeholder.
 */
#include "desktop/ui/developer_control_center.hpp"

#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

#include "common/text.hpp"
#include "desktop/api/backend_client.hpp"
#include "desktop/app/desktop_environment.hpp"
#include "desktop/services/platform_status_service.hpp"
#include "desktop/ui/companies_page.hpp"
#include "desktop/ui/dashboard_page.hpp"
#include "desktop/ui/settings_page.hpp"
#include "desktop/ui/users_page.hpp"

namespace quorvel::desktop {

namespace {

QLabel* sidebar_label(const QString& text, const char* name, bool wrap, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(name);
    label->setWordWrap(wrap);
    return label;
}

// Returns the same session it checks, which lets the test run inside the constructor's initialiser
// list, before the constructor's body builds anything.
CurrentSession& signed_in(CurrentSession& current_session) {
    if (!current_session.is_authenticated()) {
        throw StateError("Developer Control Center requires an authenticated user.");
    }
    return current_session;
}

// A token made up of spaces alone counts as missing. The client is created with the token of this
// moment, passed along with the default timeout.
std::shared_ptr<BackendClient> client_for(const UserSession& session) {
    const std::string base_url = backend_api_url_or_blank();
    if (base_url.empty()) throw StateError("BACKEND_API_URL is not configured.");
    if (text::strip(session.access_token).empty()) {
        throw StateError("Authenticated session does not contain access token.");
    }
    return std::make_shared<BackendClient>(base_url, BackendClient::DEFAULT_TIMEOUT_SECONDS, session.access_token);
}

}  // namespace

// Exceptions from the helpers leave the constructor, so a caller gets either a complete window or
// none. The session is kept by reference and must outlive the window.
DeveloperControlCenter::DeveloperControlCenter(CurrentSession& current_session, QWidget* parent)
    : CabinetWindow(parent),
      current_session_(signed_in(current_session)),
      client_(client_for(current_session.session())),
      status_service_(std::make_unique<PlatformStatusService>(current_session)) {
    const UserSession& session = current_session_.session();
    setWindowTitle(QStringLiteral("%1 — %2").arg(WINDOW_TITLE, QString::fromStdString(session.username)));

    QWidget* sidebar = sidebar_layout()->parentWidget();
    sidebar_layout()->addWidget(sidebar_label(QStringLiteral("Quorvel"), "applicationTitle", false, sidebar));
    auto* user_block = new QVBoxLayout;
    user_block->setContentsMargins(8, 8, 8, 8);
    user_block->setSpacing(3);
    user_block->addWidget(sidebar_label(QString::fromStdString(session.username), "username", false, sidebar));
    user_block->addWidget(sidebar_label(QString::fromStdString(session.role), "userRole", false, sidebar));
    // E-mail and licence are optional lines: an empty value adds no label, rather than a blank row
    // or a bare " License".
    if (!session.email.empty()) {
        user_block->addWidget(sidebar_label(QString::fromStdString(session.email), "pageDescription", true, sidebar));
    }
    if (!session.license_type.empty()) {
        user_block->addWidget(sidebar_label(QString::fromStdString(session.license_type) + " License", "licenseType",
                                            false, sidebar));
    }
    sidebar_layout()->addLayout(user_block);
    sidebar_layout()->addSpacing(18);

    // The table's order is the order in which pages are added. A factory makes a working page, and
    // {} marks a section that has none yet. To bring such a section to life, replace its {} with a
    // factory; the loop below needs no change.
    const std::vector<NavigationItem> items = {
        {"Dashboard", "Общее состояние платформы", [this] { return new DashboardPage(*status_service_); }},
        {"Companies", "Управление компаниями", [this] { return new CompaniesPage(*client_); }},
        {"Users", "Управление пользователями", [this] { return new UsersPage(*client_, current_session_.session()); }},
        {"Calls", "История и мониторинг звонков", {}},
        {"AI Center", "Модели, промпты и AI-настройки", {}},
        {"Knowledge", "Базы знаний компаний", {}},
        {"Voice Lab", "Голосовые профили и тестирование", {}},
        {"Analytics", "Аналитика платформы", {}},
        {"Experiments", "Экспериментальные функции", {}},
        {"Support", "Поддержка компаний", {}},
        {"Logs", "Системные журналы", {}},
        {"Settings", "Настройки платформы", [] { return new SettingsPage; }},
    };
    // Every page is created now, not on first visit, so the work in a page's constructor adds to
    // the window's opening: DashboardPage, for one, fetches its snapshot here.
    for (const auto& item : items) {
        // An empty factory tests false and must not be called. For "Calls" the placeholder text
        // names the module as «Calls».
        QWidget* page = item.page ? item.page()
                                  : make_placeholder_page(
                                        item.caption, item.description,
                                        QStringLiteral("Модуль «%1» будет подключён на следующем этапе разработки.")
                                            .arg(item.caption),
                                        false);
        add_page(item.caption, page);
    }
    // Comes after the loop, when all the pages have been added.
    finish_navigation();
}

// Defined here because destroying the unique_ptr needs the complete PlatformStatusService type,
// which this file includes.
DeveloperControlCenter::~DeveloperControlCenter() = default;

}  // namespace quorvel::desktop
