/*
 * Shows platform counters, service states and environment details taken from a single snapshot.
 * The constructor sets up one scrolling root layout and calls refresh(), which fetches the
 * snapshot, empties that layout and fills it again. The small builders above the class return
 * widgets without a parent, which Qt adopts once their layout is attached to the page. Nothing but
 * the root layout is kept between refreshes, so a part that must survive one cannot live inside
 * it.
 */
#include "desktop/ui/dashboard_page.hpp"

#include <QtCore/QDateTime>
#include <QtWidgets/QFrame>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include "desktop/services/platform_status_service.hpp"
#include "desktop/ui/management_layout.hpp"
#include "desktop/ui/message_box_service.hpp"
#include "desktop/ui/page_support.hpp"

namespace quorvel::desktop {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

// With no parent given, the label belongs to nobody until the layout it is added to is installed
// on a widget, which then becomes its parent.
QLabel* label(const QString& text, const char* name, QWidget* parent = nullptr) {
    auto* widget = new QLabel(text, parent);
    widget->setObjectName(name);
    return widget;
}

// Widgets are deleted later (a button's click may be what runs this); nested layouts go at once.
void empty_layout(QLayout* layout) {
    // takeAt() hands the item over to the caller, so each one has to be deleted here. Taking index
    // 0 until it returns null works because the remaining items move up.
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            // deleteLater() waits for the event loop, so without hiding them the old widgets could
            // still show among the new ones.
            widget->hide();
            widget->deleteLater();
        } else if (QLayout* nested = item->layout()) {
            // Deleting a layout does not delete the widgets it arranges, so they are cleared out
            // first.
            empty_layout(nested);
        }
        // For a nested layout the item is the layout object itself, so this one delete frees it.
        // For a widget it frees just the wrapper, and the widget goes later.
        delete item;
    }
}

QFrame* counter_card(const QString& title, long long value, const QString& description) {
    auto* card = new QFrame;
    card->setObjectName("dashboardCard");
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(18, 18, 18, 18);
    layout->setSpacing(6);
    layout->addWidget(label(title, "dashboardCardTitle"));
    layout->addWidget(label(QString::number(value), "dashboardCardValue"));
    auto* about = label(description, "dashboardCardDescription");
    about->setWordWrap(true);
    layout->addWidget(about);
    return card;
}

// Availability picks the object names of the dot and the status text, which lets them be styled
// apart; the wording itself comes from the service.
QFrame* service_row(const ServiceStatus& service) {
    auto* row = new QFrame;
    row->setObjectName("serviceStatusRow");
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(14, 12, 14, 12);
    layout->setSpacing(12);
    layout->addWidget(label(QStringLiteral("●"), service.is_available ? "statusAvailable" : "statusUnavailable"));
    auto* text = new QVBoxLayout;
    text->setSpacing(3);
    text->addWidget(label(q(service.name), "serviceName"));
    auto* about = label(q(service.description), "serviceDescription");
    about->setWordWrap(true);
    text->addWidget(about);
    // Stretch 1 gives the text column all spare width, which pushes the status to the right edge.
    layout->addLayout(text, 1);
    layout->addWidget(
        label(q(service.status), service.is_available ? "serviceStatusAvailable" : "serviceStatusUnavailable"));
    return row;
}

}  // namespace

// Constructing the page already requests a snapshot, so a failure can open a message box before
// the page is shown. The service is held by reference and must outlive the page.
DashboardPage::DashboardPage(const PlatformStatusService& status_service, QWidget* parent)
    : QWidget(parent), status_service_(status_service) {
    // The service rows outgrow a small window; the page scrolls rather than squeezing them.
    root_ = new QVBoxLayout(scrolling_body(this));
    root_->setContentsMargins(0, 0, 0, 0);
    root_->setSpacing(20);
    refresh();
}

// Fetching comes first and may fail; clearing and rebuilding follow. Keep anything that can throw
// for want of data ahead of empty_layout(), or an error would leave the page half built.
void DashboardPage::refresh() {
    // The old content stays on screen until the new snapshot is there, and when none comes.
    PlatformStatusSnapshot snapshot;
    try {
        snapshot = status_service_.get_snapshot();
    } catch (const std::exception& error) {
        message_boxes().show(MessageKind::critical, this, QStringLiteral("Dashboard"), request_failure_text(error));
        return;
    }
    empty_layout(root_);

    auto* header = new QHBoxLayout;
    auto* heading = new QVBoxLayout;
    heading->setSpacing(5);
    heading->addWidget(label(QStringLiteral("Dashboard"), "pageTitle"));
    heading->addWidget(label(QStringLiteral("Общее состояние платформы"), "pageDescription"));
    // Converts the time point to milliseconds since the epoch; QDateTime then presents it in the
    // computer's local time zone.
    const QDateTime generated = QDateTime::fromMSecsSinceEpoch(
        std::chrono::duration_cast<std::chrono::milliseconds>(snapshot.generated_at.time_since_epoch()).count());
    heading->addWidget(label(QStringLiteral("Обновлено: ") + generated.toString("dd.MM.yyyy HH:mm:ss"),
                             "dashboardUpdatedAt"));
    header->addLayout(heading);
    header->addStretch(1);
    auto* refresh_button = new QPushButton(QStringLiteral("Обновить"));
    refresh_button->setObjectName("secondaryButton");
    refresh_button->setCursor(Qt::PointingHandCursor);
    // The button is itself part of what a refresh throws away, so every rebuild creates a new one
    // and connects it again.
    connect(refresh_button, &QPushButton::clicked, this, &DashboardPage::refresh);
    header->addWidget(refresh_button);

    auto* counters = new QGridLayout;
    counters->setContentsMargins(0, 0, 0, 0);
    counters->setHorizontalSpacing(14);
    counters->setVerticalSpacing(14);
    const auto& statistics = snapshot.statistics;
    counters->addWidget(counter_card("Companies", statistics.companies, QStringLiteral("Зарегистрированные компании")),
                        0, 0);
    counters->addWidget(counter_card("Users", statistics.users, QStringLiteral("Пользователи платформы")), 0, 1);
    counters->addWidget(counter_card("Calls", statistics.calls, QStringLiteral("Обработанные звонки")), 0, 2);
    counters->addWidget(counter_card("Active Sessions", statistics.active_sessions, QStringLiteral("Активные сессии")),
                        0, 3);

    auto* services = new QFrame;
    services->setObjectName("dashboardPanel");
    auto* services_layout = new QVBoxLayout(services);
    services_layout->setContentsMargins(20, 20, 20, 20);
    services_layout->setSpacing(12);
    services_layout->addWidget(label(QStringLiteral("Platform Services"), "dashboardSectionTitle"));
    // One row per service in the snapshot's order; with no services the panel shows just its
    // title.
    for (const auto& service : snapshot.services) services_layout->addWidget(service_row(service));

    auto* environment = new QFrame;
    environment->setObjectName("dashboardPanel");
    auto* environment_layout = new QVBoxLayout(environment);
    environment_layout->setContentsMargins(20, 20, 20, 20);
    environment_layout->setSpacing(10);
    environment_layout->addWidget(label(QStringLiteral("Application Environment"), "dashboardSectionTitle"));
    // The third caption is data too: the runtime's name labels its version. The other captions are
    // fixed.
    const std::pair<QString, std::string> rows[] = {
        {"Version", snapshot.application_version},   {"Operating system", snapshot.operating_system},
        {q(snapshot.runtime_name), snapshot.runtime_version}, {"Current user", snapshot.current_user},
        {"Role", snapshot.current_role},              {"License", snapshot.license_type},
    };
    for (const auto& [name, value] : rows) {
        auto* row = new QHBoxLayout;
        row->addWidget(label(name, "environmentLabel"));
        row->addStretch(1);
        auto* shown = label(q(value), "environmentValue");
        shown->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        row->addWidget(shown);
        environment_layout->addLayout(row);
    }

    // Attaching the parts to root_ gives the widgets built above their parent, the scrolling body.
    root_->addLayout(header);
    root_->addLayout(counters);
    root_->addWidget(services);
    root_->addWidget(environment);
    // Takes up spare height so that the content stays at the top. empty_layout() removes this
    // spacer as well, so it is added on each rebuild.
    root_->addStretch(1);
}

}  // namespace quorvel::desktop
