/*
 * Draws a company's call dashboard from one page of calls: six figures, three charts and a
 * filterable table. reload fetches and sorts the calls into calls_, which feeds the figures and
 * charts; apply_filter narrows them to visible_calls_, which the table shows row for row. Changing
 * the filter thus redraws only the table and sends no request. A click on a row asks the server
 * for that call again and opens a details window, which stays in details_windows_ until it is
 * destroyed.
 */
#include "desktop/ui/company_dashboard_page.hpp"

#include <QtCore/QDateTime>
#include <QtWidgets/QAbstractItemView>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QFrame>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QTableWidget>
#include <QtWidgets/QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

#include "common/errors.hpp"
#include "common/logger.hpp"
#include "common/text.hpp"
#include "desktop/api/backend_client.hpp"
#include "desktop/ui/call_charts.hpp"
#include "desktop/ui/call_details_window.hpp"
#include "desktop/ui/call_texts.hpp"
#include "desktop/ui/call_values.hpp"
#include "desktop/ui/message_box_service.hpp"

namespace quorvel::desktop {

namespace {

const QString DASH = QStringLiteral("—");
const QString REFRESH_TEXT = QStringLiteral("↻  Обновить");
// Passed to metric_sources together with the call when the table looks up a latency or quality
// figure. The charts are not given this list.
const call_values::Keys TABLE_NESTED_SOURCES = {"metrics", "realtime_metrics", "latency", "quality_metrics"};

QString q(const std::string& text) { return QString::fromStdString(text); }

// The object name ties the label to its rule in DASHBOARD_STYLE, so a misspelt name leaves the
// label unstyled without any error.
QLabel* named_label(const QString& text, const char* name, QWidget* parent, bool wrap = false) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(name);
    label->setWordWrap(wrap);
    return label;
}

QFrame* panel(const char* name, QWidget* parent) {
    auto* frame = new QFrame(parent);
    frame->setObjectName(name);
    return frame;
}

// A missing value, a null and an empty text count as no value. Zero, false and an empty list do
// not, so a latency of 0 is shown as a figure and not as a dash.
bool is_empty_value(const std::optional<Json>& value) {
    return !value || value->is_null() || (value->is_string() && value->get_ref<const std::string&>().empty());
}

// Expects a state already normalised by state_of. An unknown or blank state is not terminal, so it
// counts as active in the figures and in the filter.
bool is_terminal(const std::string& state) { return state == "completed" || state == "failed"; }

// A text of a number without decimals, with exact halves going to the even neighbour.
QString whole_text(double value) {
    // snprintf stops at the size of the buffer, so a number with more than 63 characters is cut
    // short and does not overrun it.
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.0f", value);
    return QString::fromLatin1(buffer);
}

// Set once on the page and inherited by its children. Nearly all rules pair a widget class with an
// object name, so the names given in build and in CARDS must match these letter for letter, and a
// QLabel rule does not reach a frame of the same name.
const char* const DASHBOARD_STYLE = R"(
QWidget#companyDashboard { background: transparent; color: #f4f7fb; }
QScrollArea#dashboardScrollArea, QWidget#dashboardScrollContent { background: transparent; border: none; }
QScrollArea#dashboardScrollArea QScrollBar:vertical { background: #11151b; width: 10px; margin: 4px 2px 4px 2px; border-radius: 5px; }
QScrollArea#dashboardScrollArea QScrollBar::handle:vertical { background: #353d4a; min-height: 42px; border-radius: 5px; }
QScrollArea#dashboardScrollArea QScrollBar::handle:vertical:hover { background: #465166; }
QScrollArea#dashboardScrollArea QScrollBar::add-line:vertical, QScrollArea#dashboardScrollArea QScrollBar::sub-line:vertical { height: 0px; border: none; background: none; }
QScrollArea#dashboardScrollArea QScrollBar::add-page:vertical, QScrollArea#dashboardScrollArea QScrollBar::sub-page:vertical { background: none; }
QScrollArea#dashboardScrollArea QScrollBar:horizontal { background: #11151b; height: 10px; margin: 2px 4px 2px 4px; border-radius: 5px; }
QScrollArea#dashboardScrollArea QScrollBar::handle:horizontal { background: #353d4a; min-width: 42px; border-radius: 5px; }
QScrollArea#dashboardScrollArea QScrollBar::handle:horizontal:hover { background: #465166; }
QScrollArea#dashboardScrollArea QScrollBar::add-line:horizontal, QScrollArea#dashboardScrollArea QScrollBar::sub-line:horizontal { width: 0px; border: none; background: none; }
QScrollArea#dashboardScrollArea QScrollBar::add-page:horizontal, QScrollArea#dashboardScrollArea QScrollBar::sub-page:horizontal { background: none; }
QFrame#dashboardPanel { background-color: #171a21; border: 1px solid #292e39; border-radius: 12px; }
QFrame#heroPanel { background-color: #151922; border: 1px solid #2b3444; border-radius: 12px; }
QFrame#metricCardBlue { background-color: #161c28; border: 1px solid #2a4168; border-radius: 12px; min-height: 112px; }
QFrame#metricCardGreen { background-color: #151f1c; border: 1px solid #28513e; border-radius: 12px; min-height: 112px; }
QFrame#metricCardPurple { background-color: #1b1925; border: 1px solid #40365f; border-radius: 12px; min-height: 112px; }
QFrame#metricCardOrange { background-color: #201b17; border: 1px solid #58412b; border-radius: 12px; min-height: 104px; }
QFrame#metricCardRed { background-color: #21171b; border: 1px solid #63313b; border-radius: 12px; min-height: 104px; }
QFrame#metricCardCyan { background-color: #142025; border: 1px solid #28505d; border-radius: 12px; min-height: 104px; }
QLabel#metricIconBlue { color: #72a7ff; font-size: 18px; font-weight: 700; }
QLabel#metricIconGreen { color: #5ee39d; font-size: 18px; font-weight: 700; }
QLabel#metricIconPurple { color: #b59aff; font-size: 18px; font-weight: 700; }
QLabel#metricIconOrange { color: #ffbd75; font-size: 18px; font-weight: 700; }
QLabel#metricIconRed { color: #ff6b7a; font-size: 18px; font-weight: 700; }
QLabel#metricIconCyan { color: #55d7e8; font-size: 18px; font-weight: 700; }
QLabel#dashboardEyebrow { color: #6ea8ff; font-size: 12px; font-weight: 700; }
QLabel#dashboardHeroTitle { color: #f5f7fb; font-size: 28px; font-weight: 700; }
QLabel#dashboardHeroSubtitle, QLabel#mutedText { color: #8f98a8; font-size: 13px; }
QLabel#metricTitle { color: #9aa4b5; font-size: 12px; font-weight: 600; }
QLabel#metricValue { color: #f5f7fb; font-size: 24px; font-weight: 700; }
QLabel#metricHint { color: #6f7888; font-size: 11px; }
QLabel#panelTitle { color: #f5f7fb; font-size: 17px; font-weight: 700; }
QLabel#panelSubtitle { color: #7f8999; font-size: 12px; }
QLabel#sectionIcon { color: #6ea8ff; font-size: 16px; font-weight: 700; }
QLabel#blueBadge { color: #8bb7ff; background-color: #192b49; border: 1px solid #2b4f83; border-radius: 6px;
                   padding: 5px 9px; font-size: 11px; font-weight: 700; }
QPushButton#dashboardButton { color: #e8edf5; background-color: #202631; border: 1px solid #343c4a; border-radius: 8px;
                              padding: 9px 14px; font-weight: 600; }
QPushButton#dashboardButton:hover { background-color: #293140; border-color: #4b5870; }
QPushButton#dashboardButton:pressed { background-color: #1b2029; }
QPushButton#dashboardButton:disabled { color: #70798a; background-color: #1b2028; border-color: #2a303b; }
QComboBox#dashboardFilter { color: #e8edf5; background-color: #11151c; border: 1px solid #343c4a; border-radius: 8px;
                            padding: 8px 10px; min-width: 160px; }
QComboBox#dashboardFilter:hover { border-color: #4b5870; }
QComboBox#dashboardFilter::drop-down { width: 24px; border: none; }
QComboBox#dashboardFilter QAbstractItemView { color: #edf1f7; background-color: #171b22; border: 1px solid #343c4a;
                                              selection-background-color: #2f6fed; }
QTableWidget#dashboardCallsTable { color: #e8edf5; background-color: #13161c; alternate-background-color: #161a21;
                                   border: 1px solid #292e39; border-radius: 8px; gridline-color: #252b35; }
QTableWidget#dashboardCallsTable::item { padding: 7px; border-bottom: 1px solid #222832; }
QTableWidget#dashboardCallsTable::item:selected { color: #ffffff; background-color: #233e70; }
QTableWidget#dashboardCallsTable QHeaderView::section { color: #9fa9b8; background-color: #1c212a; border: none;
                                                         border-bottom: 1px solid #303744; padding: 8px;
                                                         font-size: 11px; font-weight: 700; }
)";

// The fixed look of one card. card_name and icon_name are object names from the style sheet; the
// other texts are shown as they are and read as UTF-8.
struct MetricCard {
    const char* icon;
    const char* title;
    const char* card_name;
    const char* icon_name;
    const char* hint;
};

// The order is the index into card_values_, and update_statistics writes by that index: 0 total, 1
// active, 2 completed, 3 average duration, 4 failed, 5 operators. An entry moved here without its
// figure there would put a number under the wrong title.
const MetricCard CARDS[6] = {
    {"☎", "Total Calls", "metricCardBlue", "metricIconBlue", "Доступные звонки компании"},
    {"●", "Active Now", "metricCardGreen", "metricIconGreen", "Звонки, которые ещё не завершены"},
    {"✓", "Completed", "metricCardPurple", "metricIconPurple", "Успешно завершённые звонки"},
    {"◷", "Avg. Duration", "metricCardOrange", "metricIconOrange", "Средняя длительность"},
    {"!", "Failed", "metricCardRed", "metricIconRed", "Неуспешные звонки"},
    {"◉", "Operators", "metricCardCyan", "metricIconCyan", "Операторы в данных"},
};

}  // namespace

// The key lists are functions with a local static, so each is built at its first use and does not
// depend on the order in which globals of different source files are initialised.
const std::vector<std::string>& CompanyDashboardPage::TABLE_LATENCY_KEYS() {
    // For the table's Latency column. The chart has a list of its own: e2e_latency_ms stands only
    // here and translation_latency only there, so a new key has to be added to both to reach the
    // table and the chart.
    static const std::vector<std::string> keys = {"end_to_end_latency_ms", "e2e_latency_ms", "latency_ms",
                                                  "translation_latency_ms"};
    return keys;
}

const std::vector<std::string>& CompanyDashboardPage::TABLE_QUALITY_KEYS() {
    // For the table's Quality column. Only the key quality is shared with the chart's list, so a
    // call that reports just mos finds no match here.
    static const std::vector<std::string> keys = {"quality_score", "quality", "call_quality"};
    return keys;
}

const std::vector<std::string>& CompanyDashboardPage::CHART_LATENCY_KEYS() {
    // Given to the latency chart when build creates it. The translation figure leads here and the
    // end-to-end one comes last, the reverse of the table's list.
    static const std::vector<std::string> keys = {"translation_latency_ms", "translation_latency", "latency_ms",
                                                  "end_to_end_latency_ms"};
    return keys;
}

const std::vector<std::string>& CompanyDashboardPage::CHART_QUALITY_KEYS() {
    // Given to the quality chart. The MOS names lead, and the plain quality key comes last.
    static const std::vector<std::string> keys = {"mos", "mos_score", "audio_mos", "quality"};
    return keys;
}

CompanyDashboardPage::CompanyDashboardPage(std::shared_ptr<BackendClient> backend_client, const Uuid& company_id,
                                           const std::string& cabinet_name, QWidget* parent)
    : QWidget(parent), client_(std::move(backend_client)), company_id_(company_id),
      cabinet_name_(text::strip(cabinet_name)) {
    // Checked before anything is built, since reload uses the client without a test of its own.
    // The name is tested after stripping, so one made of blanks is refused like an empty one.
    if (!client_) throw TypeError("backend_client must be an instance of BackendClient.");
    if (cabinet_name_.empty()) throw TypeError("cabinet_name must be a non-empty string.");
    setObjectName("companyDashboard");
    setStyleSheet(DASHBOARD_STYLE);
    // Has to come before reload, which writes into labels, charts and a table that do not exist
    // until this has run.
    build();
    reload();
}

CompanyDashboardPage::~CompanyDashboardPage() {
    // Open details windows are children, which QWidget would delete only after this page's members are
    // gone; each leaves the list as it goes, so they go now, while the list is still here.
    const std::vector<CallDetailsWindow*> open = details_windows_;
    // The loop goes over a copy because each delete runs the destroyed handler set in
    // open_call_details, which erases that window from details_windows_ and would upset a loop
    // over the list itself.
    for (CallDetailsWindow* window : open) delete window;
}

void CompanyDashboardPage::build() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName("dashboardScrollArea");
    scroll->setFrameShape(QFrame::NoFrame);
    // The six cards and three charts need their 900 px; a window narrower than that scrolls them
    // sideways instead of cutting off the cards, the charts and the refresh button at the right.
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The content widens with the window, while its own minimum width still holds in a narrow one
    // and brings up the horizontal scroll bar.
    scroll->setWidgetResizable(true);
    outer->addWidget(scroll);

    // Made without a parent; setWidget at the end of the layout work hands it to the scroll area,
    // which then owns it.
    auto* content = new QWidget;
    content->setObjectName("dashboardScrollContent");
    content->setMinimumWidth(900);
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(30, 26, 30, 38);
    layout->setSpacing(20);

    // Header.
    QFrame* hero = panel("heroPanel", content);
    hero->setMinimumHeight(150);
    auto* hero_layout = new QHBoxLayout(hero);
    hero_layout->setContentsMargins(22, 19, 22, 19);
    hero_layout->setSpacing(18);
    auto* hero_text = new QVBoxLayout;
    hero_text->setSpacing(4);
    eyebrow_ = named_label(q(call_values::upper(cabinet_name_)), "dashboardEyebrow", hero);
    hero_text->addWidget(eyebrow_);
    hero_text->addWidget(named_label(QStringLiteral("Call Intelligence Dashboard"), "dashboardHeroTitle", hero));
    hero_text->addWidget(named_label(QStringLiteral("Звонки компании, состояние AI-перевода, активность операторов и "
                                                    "реальные метрики конкретного разговора."),
                                     "dashboardHeroSubtitle", hero, true));
    // Kept as a member for reload to fill. The dash stays until a load succeeds.
    update_line_ = named_label(QStringLiteral("Последнее обновление: —"), "mutedText", hero);
    hero_text->addWidget(update_line_);
    hero_layout->addLayout(hero_text, 1);
    refresh_ = new QPushButton(REFRESH_TEXT, hero);
    refresh_->setObjectName("dashboardButton");
    refresh_->setCursor(Qt::PointingHandCursor);
    hero_layout->addWidget(refresh_, 0, Qt::AlignTop);
    layout->addWidget(hero);

    // Cards.
    auto* cards = new QHBoxLayout;
    cards->setSpacing(12);
    for (int index = 0; index < 6; ++index) {
        const MetricCard& card_look = CARDS[index];
        QFrame* card = panel(card_look.card_name, content);
        auto* card_layout = new QVBoxLayout(card);
        card_layout->setContentsMargins(17, 14, 17, 14);
        card_layout->setSpacing(5);
        auto* top = new QHBoxLayout;
        top->setSpacing(8);
        auto* icon = named_label(QString::fromUtf8(card_look.icon), card_look.icon_name, card);
        icon->setFixedWidth(24);
        top->addWidget(icon);
        top->addWidget(named_label(QString::fromUtf8(card_look.title), "metricTitle", card), 1);
        card_layout->addLayout(top);
        // The dash stands until update_statistics writes a figure, so a first load that fails
        // leaves dashes and not zeros.
        card_values_[index] = named_label(DASH, "metricValue", card);
        card_layout->addWidget(card_values_[index]);
        card_layout->addWidget(named_label(QString::fromUtf8(card_look.hint), "metricHint", card, true));
        cards->addWidget(card, 1);
    }
    layout->addLayout(cards);

    // Charts.
    auto* charts = new QHBoxLayout;
    charts->setSpacing(14);
    // Puts a chart into a titled frame and adds the frame to the row. The charts come in without a
    // parent, and setParent makes the frame their owner.
    auto chart_panel = [&](const QString& title, const QString& subtitle, QWidget* chart, bool badge) {
        QFrame* frame = panel("dashboardPanel", content);
        frame->setMinimumHeight(300);
        auto* frame_layout = new QVBoxLayout(frame);
        frame_layout->setContentsMargins(18, 16, 18, 16);
        frame_layout->setSpacing(8);
        auto* header = new QHBoxLayout;
        auto* titles = new QVBoxLayout;
        titles->setSpacing(2);
        titles->addWidget(named_label(title, "panelTitle", frame));
        titles->addWidget(named_label(subtitle, "panelSubtitle", frame, true));
        header->addLayout(titles, 1);
        if (badge) header->addWidget(named_label(QStringLiteral("7 DAYS"), "blueBadge", frame), 0, Qt::AlignTop);
        frame_layout->addLayout(header);
        chart->setParent(frame);
        frame_layout->addWidget(chart);
        charts->addWidget(frame, 1);
    };
    // The charts are members because reload gives each of them the new calls. The two trend charts
    // are of one class and differ by the constructor arguments, first of all the key list.
    activity_chart_ = new CallActivityChart;
    latency_chart_ = new MetricTrendChart(CHART_LATENCY_KEYS());
    quality_chart_ = new MetricTrendChart(CHART_QUALITY_KEYS(), 5.0);
    chart_panel(QStringLiteral("Call Activity"), QStringLiteral("Количество звонков за последние 7 дней"),
                activity_chart_, true);
    chart_panel(QStringLiteral("Translation Latency"), QStringLiteral("Средняя задержка перевода за 7 дней"),
                latency_chart_, false);
    chart_panel(QStringLiteral("Audio Quality (MOS)"), QStringLiteral("Качество аудио за последние 7 дней"),
                quality_chart_, false);
    layout->addLayout(charts);

    // Recent calls.
    QFrame* recent = panel("dashboardPanel", content);
    recent->setMinimumHeight(365);
    auto* recent_layout = new QVBoxLayout(recent);
    recent_layout->setContentsMargins(18, 16, 18, 18);
    recent_layout->setSpacing(11);
    auto* recent_header = new QHBoxLayout;
    auto* recent_titles = new QVBoxLayout;
    auto* title_row = new QHBoxLayout;
    title_row->setSpacing(8);
    title_row->addWidget(named_label(QStringLiteral("☎"), "sectionIcon", recent));
    title_row->addWidget(named_label(QStringLiteral("Recent Calls"), "panelTitle", recent));
    title_row->addStretch(1);
    recent_titles->addLayout(title_row);
    recent_titles->addWidget(named_label(QStringLiteral("Последние звонки компании"), "panelSubtitle", recent, true));
    recent_header->addLayout(recent_titles, 1);
    filter_ = new QComboBox(recent);
    filter_->setObjectName("dashboardFilter");
    // The item data decides, not the label: no text means no filter, ACTIVE_FILTER stands for
    // every call that has not ended, and the last two are compared with the call's state itself.
    filter_->addItem(QStringLiteral("Все состояния"), QString());
    filter_->addItem(QStringLiteral("Active"), QString::fromLatin1(ACTIVE_FILTER));
    filter_->addItem(QStringLiteral("Completed"), QStringLiteral("completed"));
    filter_->addItem(QStringLiteral("Failed"), QStringLiteral("failed"));
    recent_header->addWidget(filter_, 0, Qt::AlignTop);
    recent_layout->addLayout(recent_header);

    table_ = new QTableWidget(0, 8, recent);
    table_->setObjectName("dashboardCallsTable");
    table_->setHorizontalHeaderLabels({QStringLiteral("Time"), QStringLiteral("Operator"), QStringLiteral("Number"),
                                       QStringLiteral("Languages"), QStringLiteral("State"), QStringLiteral("Duration"),
                                       QStringLiteral("Latency"), QStringLiteral("Quality")});
    table_->setMinimumHeight(260);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::SingleSelection);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setAlternatingRowColors(true);
    // Sorting must stay off: open_call_details uses the row number as an index into
    // visible_calls_, so rows moved by the table would open the wrong call.
    table_->setSortingEnabled(false);
    table_->verticalHeader()->setVisible(false);
    table_->verticalHeader()->setDefaultSectionSize(38);
    QHeaderView* header = table_->horizontalHeader();
    header->setMinimumSectionSize(65);
    header->setSectionResizeMode(QHeaderView::ResizeToContents);
    // Has to follow the call for all sections, which would otherwise overwrite it. The number
    // column takes the width that the others, fitted to their contents, leave over.
    header->setSectionResizeMode(2, QHeaderView::Stretch);
    header->setSectionsClickable(false);
    recent_layout->addWidget(table_);
    layout->addWidget(recent);

    // Footer.
    QFrame* footer = panel("dashboardPanel", content);
    auto* footer_layout = new QHBoxLayout(footer);
    footer_layout->setContentsMargins(16, 11, 16, 11);
    footer_layout->addWidget(named_label(QStringLiteral("●  Dashboard connected to company call data"), "panelSubtitle",
                                         footer));
    footer_layout->addStretch(1);
    footer_layout->addWidget(named_label(QStringLiteral("Quorvel • Call Intelligence"), "panelSubtitle", footer));
    layout->addWidget(footer);

    // Done only when the content has its layout, as QScrollArea needs for the widget to be sized
    // and shown properly.
    scroll->setWidget(content);

    connect(refresh_, &QPushButton::clicked, this, &CompanyDashboardPage::reload);
    // Wired after the items were added, since the first item added to an empty combo box already
    // signals an index change. The lambda drops the index, because apply_filter reads the item
    // data itself.
    connect(filter_, &QComboBox::currentIndexChanged, this, [this] { apply_filter(); });
    connect(table_, &QTableWidget::cellClicked, this, &CompanyDashboardPage::open_call_details);
    connect(table_, &QTableWidget::cellDoubleClicked, this, &CompanyDashboardPage::open_call_details);
}

// Locks the two controls that could start another load or redraw. Each call with true needs a
// later one with false, which also brings back the button's text.
void CompanyDashboardPage::set_busy(bool busy) {
    refresh_->setEnabled(!busy);
    filter_->setEnabled(!busy);
    refresh_->setText(busy ? QStringLiteral("Загрузка…") : REFRESH_TEXT);
}

// Fetches, sorts and redraws in one go on the calling thread. Failures are shown here and not
// passed on, so the constructor can call this too. When the request itself fails, calls_ is
// untouched and the earlier figures and rows stay in view.
void CompanyDashboardPage::reload() {
    set_busy(true);
    try {
        // The statistics and charts are drawn over the newest page of calls the server gives at once.
        std::vector<CallDto> calls = client_->list_calls(BackendClient::MAX_CALLS_PER_PAGE).items;
        // Newest first, compared by the UTC instant. The sort is stable, so calls with the same
        // instant keep the server's order. It works on the local list, and calls_ is replaced only
        // afterwards.
        std::stable_sort(calls.begin(), calls.end(),
                         [](const CallDto& a, const CallDto& b) { return a.created_at.utc > b.created_at.utc; });
        calls_ = std::move(calls);
        // Figures and charts take all loaded calls whatever the filter says; only the table
        // follows the filter, through apply_filter below.
        update_statistics();
        activity_chart_->set_calls(calls_);
        latency_chart_->set_calls(calls_);
        quality_chart_->set_calls(calls_);
        apply_filter();
        // Written last, so the time moves on only when each step before it went through.
        update_line_->setText(QStringLiteral("Последнее обновление: ") +
                              QDateTime::currentDateTime().toString(QStringLiteral("dd.MM.yyyy HH:mm:ss")));
    } catch (const BackendApiError& error) {
        // Handlers are tried from the top, so this more specific one has to stay above the general
        // one.
        message_boxes().show(MessageKind::critical, this, QStringLiteral("Dashboard"),
                             QStringLiteral("Не удалось загрузить звонки.\n\n") + QString::fromUtf8(error.what()));
    } catch (const std::exception& error) {
        // An answer of an unexpected shape: a record that could not be read, a value of the wrong kind.
        message_boxes().show(MessageKind::critical, this, QStringLiteral("Dashboard"),
                             QStringLiteral("Backend вернул данные в неожиданном формате.\n\n") +
                                 QString::fromUtf8(error.what()));
    }
    // Reached after success and after either handler, since neither of them rethrows.
    set_busy(false);
}

long long CompanyDashboardPage::count_operators(const std::vector<CallDto>& calls) {
    // A set of texts, so an operator with several calls counts once: the account ids a1, a1 and b2
    // give 2.
    std::set<std::string> operators;
    for (const CallDto& call : calls) {
        if (call.telephony && call.telephony->is_object()) {
            const auto account = call.telephony->find("operator_account_id");
            // An account id that is null or an empty text is passed over, and the call then falls
            // back to its user_id and metadata.
            if (account != call.telephony->end() && !is_empty_value(*account)) {
                operators.insert(call_values::inline_text(*account));
                // A usable account id settles the matter for this call, so its user_id and
                // metadata are not looked at.
                continue;
            }
        }
        if (!call.user_id.empty()) operators.insert(call.user_id);
        if (!call.metadata.is_object()) continue;
        // operator is tried before operator_id, and the break stops at the first one that holds a
        // value.
        for (const char* key : {"operator", "operator_id"}) {
            const auto found = call.metadata.find(key);
            if (found != call.metadata.end() && !is_empty_value(*found)) {
                operators.insert(call_values::inline_text(*found));
                break;
            }
        }
    }
    return static_cast<long long>(operators.size());
}

// Each call is exactly one of active, completed or failed, so those three add up to the total. The
// states "Completed", "failed", "ringing" and a blank one give 4 in total, 1 completed, 1 failed
// and 2 active.
void CompanyDashboardPage::update_statistics() {
    long long active = 0, completed = 0, failed = 0;
    double duration_sum = 0.0;
    long long duration_count = 0;
    for (const CallDto& call : calls_) {
        const std::string state = state_of(call);
        if (!is_terminal(state)) ++active;
        if (state == "completed") ++completed;
        if (state == "failed") ++failed;
        // A missing, infinite, NaN or negative duration stays out of both the sum and the count,
        // so it does not distort the average: 60, none and 120 give 180 / 2 = 90 seconds. A
        // duration of 0 does count.
        if (call.duration_seconds && std::isfinite(*call.duration_seconds) && *call.duration_seconds >= 0.0) {
            duration_sum += *call.duration_seconds;
            ++duration_count;
        }
    }
    card_values_[0]->setText(QString::number(static_cast<long long>(calls_.size())));
    card_values_[1]->setText(QString::number(active));
    card_values_[2]->setText(QString::number(completed));
    // Without one usable duration the count is 0, and the dash stands in for a division by zero.
    card_values_[3]->setText(duration_count ? format_duration(duration_sum / static_cast<double>(duration_count))
                                            : DASH);
    card_values_[4]->setText(QString::number(failed));
    card_values_[5]->setText(QString::number(count_operators(calls_)));
}

void CompanyDashboardPage::apply_filter() {
    // Brought to the same form that state_of gives a call's state, so the two can be compared
    // directly and a call with the state " Completed " is found under completed.
    const std::string choice = text::casefold(text::strip(filter_->currentData().toString().toStdString()));
    std::vector<CallDto> visible;
    for (const CallDto& call : calls_) {
        const std::string state = state_of(call);
        // The active choice is no state of its own and so needs its own test. A ringing call
        // passes it because ringing is not terminal, but fails the plain comparison when failed is
        // chosen.
        const bool shown = choice.empty() || (choice == ACTIVE_FILTER ? !is_terminal(state) : state == choice);
        if (shown) visible.push_back(call);
    }
    // Replaced before the table is drawn, since render_table and later clicks both read from it.
    // The order of calls_ is kept, so the newest call is in row 0.
    visible_calls_ = std::move(visible);
    render_table();
}

void CompanyDashboardPage::render_table() {
    table_->clearContents();
    table_->setRowCount(static_cast<int>(visible_calls_.size()));
    auto cell = [](const QString& text, bool centred) {
        // The item has no owner until setItem passes it to the table, which deletes it when the
        // cell is cleared or replaced.
        auto* item = new QTableWidgetItem(text);
        if (centred) item->setTextAlignment(Qt::AlignCenter);
        return item;
    };
    for (int row = 0; row < static_cast<int>(visible_calls_.size()); ++row) {
        const CallDto& call = visible_calls_[static_cast<std::size_t>(row)];
        table_->setItem(row, 0, cell(q(call_values::moment_text(call.created_at, "%d.%m %H:%M")), false));
        // Both branches are strings inside the call, so the reference binds to one of them without
        // a copy. The user id stands in for a missing name, and a dash for both missing.
        const std::string& operator_name = !call.user_name.empty() ? call.user_name : call.user_id;
        table_->setItem(row, 1, cell(operator_name.empty() ? DASH : q(operator_name), false));
        table_->setItem(row, 2, cell(remote_number(call), false));
        table_->setItem(row, 3, cell(language_pair(call), false));
        // The cell shows the state as it came, while the colour goes by the normalised form, so
        // "FAILED" keeps its capitals and still turns red.
        auto* state = cell(call.state.empty() ? DASH : q(call.state), true);
        state->setForeground(state_colour(state_of(call)));
        table_->setItem(row, 4, state);
        table_->setItem(row, 5, cell(format_duration(call.duration_seconds), true));
        const auto latency = metric_value(call, TABLE_LATENCY_KEYS());
        auto* latency_item = cell(format_metric(latency, QStringLiteral(" ms")), true);
        // A value that is present but not a number gets no colour, and the cell then keeps the
        // table's own text colour. The quality cell below follows the same rule.
        if (const auto colour = latency_colour(latency)) latency_item->setForeground(*colour);
        table_->setItem(row, 6, latency_item);
        const auto quality = metric_value(call, TABLE_QUALITY_KEYS());
        auto* quality_item = cell(format_quality(quality), true);
        if (const auto colour = quality_colour(quality)) quality_item->setForeground(*colour);
        table_->setItem(row, 7, quality_item);
    }
}

void CompanyDashboardPage::open_call_details(int row, int) {
    // The row serves as an index into visible_calls_, so a row outside the list ends here without
    // opening anything.
    if (row < 0 || row >= static_cast<int>(visible_calls_.size())) return;
    table_->selectRow(row);
    // The listed call is the fallback: if get_call throws, the assignment does not take place and
    // the window opens with this copy.
    CallDto call = visible_calls_[static_cast<std::size_t>(row)];
    try {
        call = client_->get_call(call.call_id);
    } catch (const std::exception& error) {
        // Only logged, because the user still gets a window, filled from the list.
        log_line("[dashboard] full call refresh failed call=" + call.call_id.to_string() + " error=" + error.what());
    }
    // The page is the parent, yet the Qt::Window flag set next makes this a window of its own. The
    // flag comes before show, since Qt hides a visible widget whose flags change.
    auto* window = new CallDetailsWindow(call, this);
    window->setWindowFlag(Qt::Window, true);
    // Closing thus deletes the window, and its destroyed signal takes it out of details_windows_.
    // If it stayed listed, the page's destructor would delete it a second time.
    window->setAttribute(Qt::WA_DeleteOnClose, true);
    details_windows_.push_back(window);
    // The pointer is only compared here and not followed, because QObject emits destroyed when the
    // CallDetailsWindow part has already been torn down.
    connect(window, &QObject::destroyed, this, [this, window] {
        details_windows_.erase(std::remove(details_windows_.begin(), details_windows_.end(), window),
                               details_windows_.end());
    });
    window->show();
    window->raise();
    window->activateWindow();
}

// Serves both metric columns, with the caller's key list making the difference. A result without a
// value is passed on as it is; the formatters turn it into a dash and the colour methods into
// grey.
std::optional<Json> CompanyDashboardPage::metric_value(const CallDto& call, const std::vector<std::string>& keys) {
    return call_values::first_value(call_values::metric_sources(call, TABLE_NESTED_SOURCES, false), keys, false);
}

// Tries every telephony key before any metadata key and returns the first that holds a value. With
// telephony holding an empty remote_number and "100" under to, the empty text is passed over and
// "100" is returned, even if metadata has a phone_number.
QString CompanyDashboardPage::remote_number(const CallDto& call) {
    // The pointers lead into the call, so no JSON is copied. Null marks a source that is missing
    // or no object, and the loop skips it.
    const std::pair<const Json*, std::vector<const char*>> sources[] = {
        {call.telephony && call.telephony->is_object() ? &*call.telephony : nullptr,
         {"remote_number", "destination_number", "number", "to"}},
        {call.metadata.is_object() ? &call.metadata : nullptr, {"remote_number", "phone_number"}},
    };
    for (const auto& [source, keys] : sources) {
        if (!source) continue;
        for (const char* key : keys) {
            const auto found = source->find(key);
            if (found != source->end() && !is_empty_value(*found)) return q(call_values::inline_text(*found));
        }
    }
    return DASH;
}

QString CompanyDashboardPage::language_pair(const CallDto& call) {
    return call_language_label(call.source_language) + QStringLiteral(" → ") + call_language_label(call.target_language);
}

// is_terminal and state_colour compare with lower-case words, so a state has to pass through here
// first: " Failed " becomes "failed".
std::string CompanyDashboardPage::state_of(const CallDto& call) { return text::casefold(text::strip(call.state)); }

QString CompanyDashboardPage::format_duration(std::optional<double> seconds) {
    return q(call_values::format_duration(seconds));
}

// Three kinds of input give three kinds of text: no value gives a dash, a value that is no number
// gives its own text without the suffix, and a number gets the suffix.
QString CompanyDashboardPage::format_metric(const std::optional<Json>& value, const QString& suffix) {
    if (is_empty_value(value)) return DASH;
    const auto number = call_values::read_number(*value);
    if (!number) return q(call_values::inline_text(*value));
    // Whole numbers go without decimals and others get one: with the suffix " ms", 420 gives "420
    // ms" and 420.26 gives "420.3 ms".
    if (std::floor(*number) == *number) return whole_text(*number) + suffix;
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.1f", *number);
    return QString::fromLatin1(buffer) + suffix;
}

QString CompanyDashboardPage::format_quality(const std::optional<Json>& value) {
    if (is_empty_value(value)) return DASH;
    auto number = call_values::read_number(*value);
    if (!number) return q(call_values::inline_text(*value));
    // A number from 0 to 1 is taken as a share and scaled to percent, and a larger one as percent
    // already: 0.87 and 87 both give "87%", and exactly 1 gives "100%". quality_colour scales by
    // the same rule, so text and colour must be changed together.
    if (*number >= 0.0 && *number <= 1.0) *number *= 100.0;
    return whole_text(*number) + QStringLiteral("%");
}

// Grey marks a missing value, while no colour at all means a value that could not be read as a
// number, which is shown as plain text.
std::optional<QColor> CompanyDashboardPage::latency_colour(const std::optional<Json>& value) {
    if (is_empty_value(value)) return QColor("#7d8796");
    const auto number = call_values::read_number(*value);
    if (!number) return std::nullopt;
    // The limits belong to the better band: 1000 is still green, 1500 still amber, and anything
    // above that is red.
    if (*number <= 1000.0) return QColor("#63df9d");
    if (*number <= 1500.0) return QColor("#ffc56f");
    return QColor("#ff7c84");
}

std::optional<QColor> CompanyDashboardPage::quality_colour(const std::optional<Json>& value) {
    if (is_empty_value(value)) return QColor("#7d8796");
    auto number = call_values::read_number(*value);
    if (!number) return std::nullopt;
    // Scaled as in format_quality before the limits apply: 0.72 becomes 72, which is below 85 but
    // not below 70, so it is amber. Here higher is better, and the limits again belong to the
    // better band.
    if (*number >= 0.0 && *number <= 1.0) *number *= 100.0;
    if (*number >= 85.0) return QColor("#63df9d");
    if (*number >= 70.0) return QColor("#ffc56f");
    return QColor("#ff7c84");
}

// Expects the form that state_of returns. Whatever is neither completed nor failed, a blank state
// included, gets the blue of a running call, in line with is_terminal.
QColor CompanyDashboardPage::state_colour(const std::string& state) {
    if (state == "completed") return QColor("#63df9d");
    if (state == "failed") return QColor("#ff7c84");
    return QColor("#78aaff");
}

}  // namespace quorvel::desktop
