/*
 * Builds the main window for the signed-in account and refuses sessions that do not fit it.
 * create_main_window picks the window class from the session; the company windows then pass
 * admitted, which checks the session, before RoleControlCenter checks the role and sets the title.
 * CompanyRoleWindow adds the parsed company id and the client its pages share, and each concrete
 * constructor ends by giving build_interface its list of sections. build_interface fills the
 * sidebar and creates the pages at once, so what the page factories capture must be initialised by
 * then. Refusals are thrown as exceptions.
 */
#include "desktop/ui/role_windows.hpp"

#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>
#include <algorithm>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "desktop/api/backend_client.hpp"
#include "desktop/api/invitation_client.hpp"
#include "desktop/app/desktop_environment.hpp"
#include "desktop/ui/company_dashboard_page.hpp"
#include "desktop/ui/calls_page.hpp"
#include "desktop/ui/company_profile_page.hpp"
#include "desktop/ui/developer_control_center.hpp"
#include "desktop/ui/invitations_page.hpp"
#include "desktop/ui/settings_page.hpp"
#include "desktop/ui/sip_telephony_page.hpp"
#include "desktop/ui/users_page.hpp"
#include "desktop/ui/whatsapp_page.hpp"

namespace quorvel::desktop {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

QLabel* sidebar_label(const QString& text, const char* name, bool wrap, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(name);
    label->setWordWrap(wrap);
    return label;
}

// The variant's own checks run before anything of the window exists, so they cannot be members'
// work: this runs in the base's initialiser.
CurrentSession& admitted(CurrentSession& current_session, const CabinetRefusals& refusals) {
    // The order matters: the session is read only after the authentication check. The checks stop
    // at the first failure, so a session lacking both company and token reports the company.
    if (!current_session.is_authenticated()) throw StateError(refusals.no_session);
    const UserSession& session = current_session.session();
    if (text::strip(session.company_id).empty()) throw StateError(refusals.no_company);
    if (text::strip(session.access_token).empty()) throw StateError(refusals.no_token);
    if (backend_api_url_or_blank().empty()) throw StateError("BACKEND_API_URL is not configured.");
    // The parsed value is thrown away; what counts is that Uuid::parse in CompanyRoleWindow gets
    // the same stripped text, already known to be valid.
    Uuid ignored;
    if (!Uuid::try_parse(text::strip(session.company_id), ignored)) throw StateError(refusals.invalid_company);
    return current_session;
}

}  // namespace

RoleControlCenter::RoleControlCenter(CurrentSession& current_session, Cabinet cabinet, QWidget* parent)
    : CabinetWindow(parent), current_session_(current_session), cabinet_(cabinet) {
    if (!current_session_.is_authenticated()) throw StateError("Role control center requires an authenticated user.");
    const UserSession& session = current_session_.session();
    // An empty required_role opens the cabinet to any role. Only the session's role is normalised,
    // so required_role must already be in normalised form, such as "company_administrator".
    if (*cabinet_.required_role != '\0' && normalize_role(session.role) != cabinet_.required_role) {
        throw PermissionError("The authenticated account cannot open this cabinet.");
    }
    if (cabinet_.requires_company && text::strip(session.company_id).empty()) {
        throw PermissionError("A company account must contain company_id.");
    }
    // One arg call fills the three places together, so a username containing "%1" is shown as
    // typed rather than replaced.
    setWindowTitle(QStringLiteral("%1 — %2 — %3").arg(WINDOW_TITLE, cabinet_.cabinet_title, q(session.username)));
}

RoleControlCenter::~RoleControlCenter() = default;

std::string RoleControlCenter::normalize_role(const std::string& role) {
    // " Company-Administrator " becomes "company_administrator". Characters are replaced one by
    // one, so two spaces inside give two underscores and the role no longer matches.
    std::string key = text::lower(text::strip(role));
    std::replace(key.begin(), key.end(), '-', '_');
    std::replace(key.begin(), key.end(), ' ', '_');
    return key;
}

void RoleControlCenter::build_interface(const std::vector<NavigationItem>& items) {
    const UserSession& session = current_session_.session();
    QWidget* sidebar = sidebar_layout()->parentWidget();
    sidebar_layout()->addWidget(sidebar_label(QStringLiteral("Quorvel"), "applicationTitle", false, sidebar));
    sidebar_layout()->addWidget(sidebar_label(cabinet_.cabinet_title, "pageDescription", true, sidebar));

    auto* user_block = new QVBoxLayout;
    user_block->setContentsMargins(8, 8, 8, 8);
    user_block->setSpacing(3);
    user_block->addWidget(sidebar_label(q(session.username), "username", false, sidebar));
    user_block->addWidget(sidebar_label(q(session.role), "userRole", false, sidebar));
    user_block->addWidget(sidebar_label(q(session.email), "pageDescription", true, sidebar));
    QString company_line;
    if (!session.company_name.empty()) {
        company_line = q(session.company_name);
    } else if (!session.company_id.empty()) {
        company_line = QStringLiteral("Компания: ") + q(session.company_id);
    }
    user_block->addWidget(sidebar_label(company_line, "licenseType", true, sidebar));
    sidebar_layout()->addLayout(user_block);
    sidebar_layout()->addSpacing(18);

    for (const auto& item : items) {
        QWidget* page = nullptr;
        // An entry whose factory is empty (written {} in the lists below) gets a placeholder page;
        // the others create their page now, in list order, not when the section is first opened.
        if (item.page) {
            page = item.page();
        } else {
            page = make_placeholder_page(
                item.caption, item.description,
                QStringLiteral("Раздел «%1» подготовлен для подключения следующего функционального модуля.")
                    .arg(item.caption),
                true);
        }
        add_page(item.caption, page);
    }
    finish_navigation();
}

// admitted runs while the base's argument is evaluated, so neither the base window nor the members
// exist when it throws. The base then checks the role, and only after that is the id parsed and
// the client made. A session with both the wrong role and no company id is therefore refused for
// the company id.
CompanyRoleWindow::CompanyRoleWindow(CurrentSession& current_session, Cabinet cabinet,
                                     const CabinetRefusals& refusals, QWidget* parent)
    : RoleControlCenter(admitted(current_session, refusals), cabinet, parent),
      company_id_(Uuid::parse(text::strip(current_session.session().company_id))),
      client_(std::make_shared<BackendClient>(backend_api_url_or_blank(), BackendClient::DEFAULT_TIMEOUT_SECONDS,
                                              current_session.session().access_token)) {}

// The page is made without a parent and remembered, so that calls_page and close_call_windows can
// reach it after add_page has received it. A second call would make the window forget the first
// page, so a section list should use it once. `allow_dial` is false for the supervisor and true
// for the other callers.
QWidget* CompanyRoleWindow::make_calls_page(bool allow_dial) {
    auto* page = new CallsPage(client_, company_id_, nullptr, allow_dial);
    calls_page_ = page;
    return page;
}

CallsPage* CompanyRoleWindow::calls_page() const { return calls_page_.data(); }

// Without a calls page there is nothing to close and the answer is true; otherwise the page
// decides.
bool CompanyRoleWindow::close_call_windows() { return !calls_page_ || calls_page_->close_call_windows(); }

CompanyAdministratorWindow::CompanyAdministratorWindow(CurrentSession& current_session, QWidget* parent)
    : CompanyRoleWindow(current_session, {CABINET_TITLE, REQUIRED_ROLE, true},
                        {"Company administrator window requires authentication.",
                         "Company administrator account does not contain company_id.",
                         "Company administrator session does not contain access token.",
                         "Company administrator session contains invalid company_id."},
                        parent),
      invitation_client_(std::make_shared<InvitationClient>(backend_api_url_or_blank(),
                                                            current_session.session().access_token)),
      user_session_(current_session.session()) {
    // Runs in the constructor body, after invitation_client_ and user_session_ are set, because
    // the factories below use them immediately. AI Configuration and Usage have no factory and get
    // placeholders.
    build_interface({
        {"Dashboard", "Общее состояние компании",
         [this] { return new CompanyDashboardPage(client_, company_id_, CABINET_TITLE); }},
        {"Company", "Профиль и параметры компании", [this] { return new CompanyProfilePage(*client_, company_id_); }},
        {"Employees", "Сотрудники и роли", [this] { return new UsersPage(*client_, user_session_); }},
        {"Invitations", "Приглашения новых сотрудников", [this] { return new InvitationsPage(*invitation_client_, company_id_); }},
        {"SIP & Telephony", "SIP-аккаунты, номера, маршрутизация и провайдеры", [this] { return new SipTelephonyPage(client_, company_id_); }},
        {"WhatsApp", "WhatsApp Business, звонки, сообщения и Meta Direct", [this] { return new WhatsAppPage(client_, company_id_); }},
        {"Calls", "Активные звонки и история разговоров", [this] { return make_calls_page(true); }},
        {"AI Configuration", "Языки, модели, перевод, STT и синтез речи", {}},
        {"Usage", "Использование платформы и лимиты компании", {}},
        {"Settings", "Настройки рабочего кабинета", [] { return new SettingsPage; }},
    });
}

SupervisorWindow::SupervisorWindow(CurrentSession& current_session, QWidget* parent)
    : CompanyRoleWindow(current_session, {CABINET_TITLE, REQUIRED_ROLE, true},
                        {"Supervisor window requires authentication.", "Supervisor account does not contain company_id.",
                         "Supervisor session does not contain access token.",
                         "Supervisor session contains invalid company_id."},
                        parent) {
    // The calls page appears here as Active Calls with dialling off; apart from it, Dashboard and
    // Settings have pages of their own and the rest are placeholders.
    build_interface({
        {"Dashboard", "Оперативное состояние команды",
         [this] { return new CompanyDashboardPage(client_, company_id_, CABINET_TITLE); }},
        {"Operators", "Операторы компании и их текущие статусы", {}},
        {"Active Calls", "Текущие звонки и мониторинг разговоров", [this] { return make_calls_page(false); }},
        {"Call History", "Завершённые звонки и результаты обработки", {}},
        {"Transcripts", "Распознавание, перевод и диалоги", {}},
        {"Quality", "Качество звука, STT, перевода и TTS", {}},
        {"Alerts", "Ошибки телефонии и предупреждения", {}},
        {"Settings", "Настройки кабинета Supervisor", [] { return new SettingsPage; }},
    });
}

OperatorWindow::OperatorWindow(CurrentSession& current_session, QWidget* parent)
    : CompanyRoleWindow(current_session, {CABINET_TITLE, REQUIRED_ROLE, true},
                        {"Operator window requires authentication.", "Operator account does not contain company_id.",
                         "Operator session does not contain access token.",
                         "Operator session contains invalid company_id."},
                        parent) {
    // Calls and Settings have pages of their own here; the remaining five sections show
    // placeholders.
    build_interface({
        {"Workspace", "Основное рабочее место оператора", {}},
        {"Calls", "Текущие и завершённые звонки оператора", [this] { return make_calls_page(true); }},
        {"Conversation", "Текст разговора и перевод в реальном времени", {}},
        {"Audio", "Микрофон, динамики и качество соединения", {}},
        {"Languages", "Язык оператора и язык собеседника", {}},
        {"Status", "Готовность оператора к приёму звонков", {}},
        {"Settings", "Персональные настройки", [] { return new SettingsPage; }},
    });
}

std::unique_ptr<CabinetWindow> create_main_window(CurrentSession& current_session) {
    if (!current_session.is_authenticated()) throw StateError("Main window requires an authenticated user.");
    const UserSession& session = current_session.session();
    const std::string role = RoleControlCenter::normalize_role(session.role);
    // The flag outranks the role: a session with role "operator" and is_super_admin true opens the
    // DeveloperControlCenter. The reverse, the super administrator role without the flag, is
    // refused just below with its own message instead of falling through to the unsupported-role
    // error.
    if (session.is_super_admin) return std::make_unique<DeveloperControlCenter>(current_session);
    if (role == "super_administrator") {
        throw PermissionError("A super administrator role must contain is_super_admin=true.");
    }
    if (role == "company_administrator") return std::make_unique<CompanyAdministratorWindow>(current_session);
    if (role == "supervisor") return std::make_unique<SupervisorWindow>(current_session);
    if (role == "operator") return std::make_unique<OperatorWindow>(current_session);
    // The message quotes the role as the session holds it, not the normalised form, so stray
    // spaces or capitals stay visible.
    throw UnsupportedAccountRoleError("No Desktop cabinet is configured for role: '" + session.role + "'.");
}

}  // namespace quorvel::desktop
