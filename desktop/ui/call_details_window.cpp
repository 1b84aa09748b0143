/*
 * Builds a read-only dialog for one call: a header, a row of tabs and a close button, all filled
 * while the constructor runs from the window's own copy of the record. The wording comes
 * ready-made from call_details, so this code only converts it, lays it out and styles it. The
 * build helpers return pages without a parent, which the tab widget takes over when they are
 * added. Along the way they store the browsers and the recording button in members, which the
 * accessors hand out afterwards.
 */
#include "desktop/ui/call_details_window.hpp"

#include <QtGui/QDesktopServices>
#include <QtWidgets/QFrame>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QTabWidget>
#include <QtWidgets/QTextBrowser>
#include <QtWidgets/QVBoxLayout>

#include "desktop/ui/call_details_text.hpp"
#include "desktop/ui/call_values.hpp"

namespace quorvel::desktop {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

// The object name is what the "#" selectors in DETAILS_STYLE match. Renaming it on one side only
// makes the label fall back to the general dialog look, with no error.
QLabel* named_label(const QString& text, const char* name, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(name);
    return label;
}

const char* const DETAILS_STYLE = R"(
QDialog { background-color: #0f1217; color: #eef2f7; }
QFrame#detailHero, QFrame#detailCard { background-color: #171b22; border: 1px solid #2b3340; border-radius: 12px; }
QLabel#detailWindowTitle { color: #f5f7fb; font-size: 24px; font-weight: 700; }
QLabel#detailWindowSub { color: #8994a6; font-size: 12px; }
QLabel#detailKey2 { color: #788498; font-size: 11px; }
QLabel#detailValue2 { color: #e8edf5; font-size: 13px; font-weight: 600; }
QTabWidget::pane { border: 1px solid #2b3340; background-color: #13171d; border-radius: 8px; }
QTabBar::tab { background-color: #171b22; color: #9da8b8; padding: 10px 18px; border: 1px solid #2b3340; }
QTabBar::tab:selected { background-color: #233e70; color: #ffffff; }
QTextBrowser { background-color: #11151b; color: #dce3ed; border: none; padding: 14px; font-size: 13px; }
QPushButton { background-color: #202631; color: #e8edf5; border: 1px solid #343c4a; border-radius: 8px;
              padding: 9px 14px; font-weight: 600; }
QPushButton:hover { background-color: #293140; }
)";

}  // namespace

// The null defaults of the pointer members are applied before this body runs, so whatever the
// build helpers store in them stays.
CallDetailsWindow::CallDetailsWindow(const CallDto& call, QWidget* parent) : QDialog(parent), call_(call) {
    const QString number = q(call_details::remote_number(call_));
    setWindowTitle(QStringLiteral("Call Details — ") + number);
    resize(1040, 760);
    setMinimumSize(820, 600);
    setStyleSheet(DETAILS_STYLE);

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(20, 20, 20, 20);
    root->setSpacing(14);

    auto* hero = new QFrame(this);
    hero->setObjectName("detailHero");
    auto* hero_layout = new QVBoxLayout(hero);
    hero_layout->setContentsMargins(20, 16, 20, 16);
    hero_layout->setSpacing(4);
    hero_layout->addWidget(named_label(number, "detailWindowTitle", hero));
    // Both texts go into one arg() call, which fills the places in a single pass. With chained
    // calls, a "%2" inside the call ID would itself be taken for a place to fill.
    auto* sub = named_label(QStringLiteral("Call ID: %1  •  %2")
                                .arg(q(call_.call_id.to_string()), q(call_values::upper(call_.state))),
                            "detailWindowSub", hero);
    sub->setTextInteractionFlags(Qt::TextSelectableByMouse);
    hero_layout->addWidget(sub);
    root->addWidget(hero);

    tabs_ = new QTabWidget(this);
    tabs_->addTab(build_overview(), QStringLiteral("Обзор"));
    tabs_->addTab(build_text_tab(q(call_details::transcript_text(call_)), &transcript_), QStringLiteral("Транскрипция"));
    tabs_->addTab(build_text_tab(q(call_details::technical_text(call_)), &technical_),
                  QStringLiteral("Технические данные"));
    tabs_->addTab(build_text_tab(q(call_details::events_text(call_)), &events_), QStringLiteral("События"));
    tabs_->addTab(build_recording_tab(), QStringLiteral("Аудио"));
    // The stretch of 1 gives the tabs all spare height, so the header and the button row keep
    // their natural size when the window grows.
    root->addWidget(tabs_, 1);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    close_button_ = new QPushButton(QStringLiteral("Закрыть"), this);
    // Closing only hides the dialog, since WA_DeleteOnClose is not set here; its lifetime stays
    // with the parent or whoever created it.
    connect(close_button_, &QPushButton::clicked, this, &QDialog::close);
    buttons->addWidget(close_button_);
    root->addLayout(buttons);
}

QWidget* CallDetailsWindow::build_overview() {
    auto* page = new QWidget;
    auto* grid = new QGridLayout(page);
    grid->setContentsMargins(20, 20, 20, 20);
    grid->setHorizontalSpacing(30);
    grid->setVerticalSpacing(14);
    int index = 0;
    for (const auto& [name, value] : call_details::overview(call_)) {
        auto* card = new QFrame(page);
        card->setObjectName("detailCard");
        auto* layout = new QVBoxLayout(card);
        layout->setContentsMargins(14, 10, 14, 10);
        layout->addWidget(named_label(q(name), "detailKey2", card));
        auto* shown = named_label(q(value), "detailValue2", card);
        shown->setWordWrap(true);
        shown->setTextInteractionFlags(Qt::TextSelectableByMouse);
        layout->addWidget(shown);
        // Cards fill two columns row by row: index 5 lands in row 2, column 1.
        grid->addWidget(card, index / 2, index % 2);
        ++index;
    }
    // The first row below the cards takes the slack, so the cards stay together at the top. With
    // eleven cards the last sits in row 5 and (11 + 1) / 2 gives row 6.
    const int stretch_row = (index + 1) / 2;
    grid->setRowStretch(stretch_row, 1);
    return page;
}

// Hands the new browser back through `browser`; the page owns it, so the pointer is good only
// while the page lives. The text is set as plain text, so markup inside a transcript appears as
// typed instead of being rendered.
QWidget* CallDetailsWindow::build_text_tab(const QString& text, QTextBrowser** browser) {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(12, 12, 12, 12);
    *browser = new QTextBrowser(page);
    (*browser)->setReadOnly(true);
    (*browser)->setOpenLinks(false);
    (*browser)->setPlainText(text);
    layout->addWidget(*browser);
    return page;
}

// Has three outcomes: a notice when the call names no recording, the bare value when it cannot be
// opened, and the value with a button when it can. Only the last sets recording_button_.
QWidget* CallDetailsWindow::build_recording_tab() {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(12);
    layout->addWidget(named_label(QStringLiteral("Запись разговора"), "detailWindowTitle", page));
    const auto value = call_details::recording_value(call_);
    if (!value) {
        layout->addWidget(
            named_label(QStringLiteral("Запись для этого звонка не передана Backend."), "detailWindowSub", page));
    } else {
        auto* shown = named_label(q(*value), "detailWindowSub", page);
        shown->setWordWrap(true);
        shown->setTextInteractionFlags(Qt::TextSelectableByMouse);
        layout->addWidget(shown);
        if (const auto url = openable_recording_url(q(*value))) {
            recording_button_ = new QPushButton(QStringLiteral("▶  Открыть / воспроизвести запись"), page);
            // The lambda keeps its own copy of the address, because `url` is gone once this block
            // ends, long before a click.
            connect(recording_button_, &QPushButton::clicked, this, [address = *url] { QDesktopServices::openUrl(address); });
            layout->addWidget(recording_button_, 0, Qt::AlignLeft);
        }
    }
    layout->addStretch(1);
    return page;
}

// Trims first, since strict parsing does not forgive stray spaces around the address. A bare path
// such as "rec/1.wav" has no scheme and drops out as relative.
std::optional<QUrl> CallDetailsWindow::openable_recording_url(const QString& value) {
    const QUrl url(value.trimmed(), QUrl::StrictMode);
    if (!url.isValid() || url.isRelative() || url.host().isEmpty()) return std::nullopt;
    const QString scheme = url.scheme().toLower();
    // Lists what is allowed, not what is forbidden, so a scheme nobody thought of, or "ftp", is
    // refused by default.
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) return std::nullopt;
    return url;
}

}  // namespace quorvel::desktop
