/*
 * Turns client data into what the management pages show and gives their widgets a common look. The
 * text helpers make display strings from values and instants, and the label, button and card
 * helpers attach either an object name for the theme or an inline style. Table sorting is spread
 * over three parts that work together: InstantTableItem compares by instant instead of text,
 * sort_after_first_header_press leaves sorting off until a header is pressed, and TableFill
 * suspends it while rows are written.
 */
#include "desktop/ui/page_support.hpp"

#include <QtCore/QDateTime>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QFrame>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QTableWidget>
#include <QtWidgets/QVBoxLayout>

#include "common/errors.hpp"
#include "desktop/api/payload_reader.hpp"

namespace quorvel::desktop {

namespace {

constexpr int SORT_KEY_ROLE = Qt::UserRole + 1;

long long milliseconds_of(const DateTime& moment) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(moment.utc.time_since_epoch()).count();
}

}  // namespace

QString display_value(std::string_view value) {
    QString text = QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size()));
    text.replace(QLatin1Char('_'), QLatin1Char(' '));
    // Underscores are spaces by now, so each one starts a new word; the rest of a word is lowered.
    // "SIP_trunk" becomes "Sip Trunk", so abbreviations lose their capitals.
    bool word_start = true;
    for (QChar& c : text) {
        if (c.isSpace()) {
            word_start = true;
        } else {
            c = word_start ? c.toUpper() : c.toLower();
            word_start = false;
        }
    }
    return text;
}

QString local_time_text(const DateTime& moment) {
    return QDateTime::fromMSecsSinceEpoch(milliseconds_of(moment), Qt::LocalTime)
        .toString(QStringLiteral("dd.MM.yyyy HH:mm"));
}

bool looks_like_email(const QString& trimmed) {
    if (trimmed.isEmpty()) return false;
    const qsizetype at = trimmed.lastIndexOf(QLatin1Char('@'));
    if (at < 0) return false;
    return trimmed.mid(at + 1).contains(QLatin1Char('.'));
}

// An emoji outside the 16-bit range takes two QChars but one UCS-4 element, so it counts as 1.
int character_count(const QString& text) { return static_cast<int>(text.toUcs4().size()); }

QLabel* styled_label(const QString& text, const char* object_name, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(object_name);
    return label;
}

QHBoxLayout* page_header(const QString& title, const QString& subtitle, QWidget* parent) {
    auto* header = new QHBoxLayout;
    auto* titles = new QVBoxLayout;
    auto* title_label = new QLabel(title, parent);
    title_label->setStyleSheet(QStringLiteral("font-size: 30px; font-weight: 700;"));
    titles->addWidget(title_label);
    titles->addWidget(muted_label(subtitle, parent));
    header->addLayout(titles, 1);
    return header;
}

QLabel* section_heading(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: 600;"));
    return label;
}

QLabel* muted_label(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setStyleSheet(QStringLiteral("color: #9ca3af;"));
    return label;
}

QPushButton* styled_button(const QString& text, const char* object_name, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setObjectName(object_name);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

QFrame* counter_card(const QString& title, QLabel** value) {
    auto* card = new QFrame;
    card->setObjectName("dashboardCard");
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(16, 14, 16, 14);
    layout->setSpacing(5);
    layout->addWidget(styled_label(title, "dashboardCardTitle"));
    *value = styled_label(QStringLiteral("0"), "dashboardCardValue");
    layout->addWidget(*value);
    return card;
}

InstantTableItem::InstantTableItem(const QString& text, const DateTime& moment)
    : QTableWidgetItem(text), key_(milliseconds_of(moment)) {
    // The key goes into the item's data as well, so operator< can read it from the other cell
    // without knowing that cell's type.
    setData(SORT_KEY_ROLE, key_);
}

bool InstantTableItem::operator<(const QTableWidgetItem& other) const {
    const QVariant theirs = other.data(SORT_KEY_ROLE);
    // A cell without a key, such as a plain text one in the same column, is compared by Qt's own
    // rule instead.
    if (theirs.isValid()) return key_ < theirs.toLongLong();
    return QTableWidgetItem::operator<(other);
}

void style_management_table(QTableWidget* table) {
    table->setAlternatingRowColors(true);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setShowGrid(false);
    table->verticalHeader()->setVisible(false);
    table->verticalHeader()->setDefaultSectionSize(46);
    table->setStyleSheet(QStringLiteral(
        "QTableWidget { background-color: #111318; alternate-background-color: #151922;"
        " border: 1px solid #292e39; border-radius: 8px; gridline-color: transparent;"
        " selection-background-color: #243f73; selection-color: #ffffff; }"
        "QHeaderView::section { background-color: #20242d; color: #aeb6c4; border: none;"
        " border-bottom: 1px solid #343a46; padding: 10px; font-weight: 600; }"
        "QTableWidget::item { padding: 9px; border-bottom: 1px solid #252a34; }"));
}

void sort_after_first_header_press(QTableWidget* table) {
    QHeaderView* header = table->horizontalHeader();
    table->setSortingEnabled(false);
    header->setSectionsClickable(true);
    // Section -1 means no sort column, so no arrow suggests an order the rows do not have. Sorting
    // is switched off first because with it on, a change of the indicator would sort the table.
    header->setSortIndicator(-1, Qt::AscendingOrder);
    header->setSortIndicatorShown(true);
    // The header has already moved its indicator to the pressed section; switching sorting on
    // sorts by it, and from then on the view follows the header by itself.
    QObject::connect(header, &QHeaderView::sectionClicked, table, [table](int) {
        if (!table->isSortingEnabled()) table->setSortingEnabled(true);
    });
}

// The previous state is read before sorting goes off. Inside another TableFill on the same table
// it reads false, so the inner one leaves sorting off and the outer one restores it.
TableFill::TableFill(QTableWidget* table) : table_(table), sorting_(table->isSortingEnabled()) {
    table_->setSortingEnabled(false);
}

TableFill::~TableFill() {
    // Runs on an exception too, so a failed fill does not leave the table unsortable; switching on
    // sorts by the header's current section.
    if (sorting_) table_->setSortingEnabled(true);
}

QString request_failure_text(const std::exception& error) {
    // The record readers refuse with these; the server's refusals and the transport's failures are
    // BackendApiError and read as they are.
    const bool unreadable = dynamic_cast<const ValueError*>(&error) || dynamic_cast<const TypeError*>(&error) ||
                            dynamic_cast<const MissingKeyError*>(&error);
    if (!unreadable) return QString::fromUtf8(error.what());
    return QStringLiteral("Backend вернул данные в неожиданном формате: ") + QString::fromUtf8(error.what());
}

bool select_data(QComboBox* combo, const QVariant& data) {
    // findData gives -1 for no match and the first index for duplicates; setCurrentIndex signals
    // the combo's listeners if the selection changes.
    const int index = combo->findData(data);
    if (index < 0) return false;
    combo->setCurrentIndex(index);
    return true;
}

}  // namespace quorvel::desktop
