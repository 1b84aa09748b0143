/*
 * Builds the shared blocks of the management pages from Qt widgets and hands back pointers to the
 * parts that change later. Labels, counter cards and the table's look come from page_support; the
 * blocks add layouts, margins and resize rules. The returned rows and frames go into the page's
 * own layout, and records reach them afterwards through set_record_row, show_counts and
 * show_filter_outcome. Nothing is kept here between calls: the state lives in the widgets.
 */
#include "desktop/ui/management_layout.hpp"

#include <QtCore/QSignalBlocker>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QFrame>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QTableWidget>
#include <QtWidgets/QVBoxLayout>

#include "desktop/ui/page_support.hpp"

namespace quorvel::desktop {

QWidget* scrolling_body(QWidget* page) {
    auto* outer = new QVBoxLayout(page);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(page);
    scroll->setObjectName("pageScroll");
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* body = new QWidget;
    body->setObjectName("pageBody");
    scroll->setWidget(body);
    outer->addWidget(scroll);
    return body;
}

ManagementHeading management_heading(QWidget* page, const QString& title, const QString& description,
                                     const QStringList& notes) {
    ManagementHeading heading;
    heading.row = new QHBoxLayout;
    auto* titles = new QVBoxLayout;
    titles->setSpacing(5);
    titles->addWidget(styled_label(title, "pageTitle", page));
    titles->addWidget(styled_label(description, "pageDescription", page));
    for (const QString& note : notes) titles->addWidget(styled_label(note, "dashboardUpdatedAt", page));
    heading.summary = styled_label(QString(), "dashboardUpdatedAt", page);
    titles->addWidget(heading.summary);
    heading.row->addLayout(titles);
    heading.row->addStretch(1);
    return heading;
}

QHBoxLayout* counter_row(const QStringList& titles, std::vector<QLabel*>& values) {
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    // counter_card writes each value label through a pointer into this vector, so the slots must
    // exist before the loop. assign also drops pointers left from an earlier call: three titles
    // give three slots, whatever the vector held.
    values.assign(static_cast<std::size_t>(titles.size()), nullptr);
    for (int i = 0; i < titles.size(); ++i) row->addWidget(counter_card(titles[i], &values[static_cast<std::size_t>(i)]));
    return row;
}

namespace {

// The narrowest a filter list gets: a short entry and the arrow.
constexpr int FILTER_CHOICE_NARROWEST = 120;

// A `dashboardPanel` frame on `page`, stored in `frame`, and the column of its contents.
QVBoxLayout* framed_column(QWidget* page, QFrame** frame, int horizontal_margin, int vertical_margin, int spacing) {
    *frame = new QFrame(page);
    (*frame)->setObjectName("dashboardPanel");
    auto* column = new QVBoxLayout(*frame);
    column->setContentsMargins(horizontal_margin, vertical_margin, horizontal_margin, vertical_margin);
    column->setSpacing(spacing);
    return column;
}

}  // namespace

FilterPanel filter_panel(QWidget* page) {
    FilterPanel panel;
    auto* rows = framed_column(page, &panel.frame, 16, 14, 10);
    panel.row = new QHBoxLayout;
    panel.row->setSpacing(10);
    panel.second_row = new QHBoxLayout;
    panel.second_row->setSpacing(10);
    rows->addLayout(panel.row);
    rows->addLayout(panel.second_row);
    return panel;
}

namespace {

// Qt only fades its clear button out over the empty field, and not at all when the text went while
// the field's signals were blocked; the button is there exactly while there is text to clear.
void follow_text(QLineEdit* field) {
    const bool wanted = !field->text().isEmpty();
    if (field->isClearButtonEnabled() != wanted) field->setClearButtonEnabled(wanted);
}

}  // namespace

QLineEdit* search_field(const QString& placeholder, QWidget* parent) {
    auto* input = new QLineEdit(parent);
    input->setObjectName("loginInput");
    input->setPlaceholderText(placeholder);
    // The field is its own context object, so the connection ends with it. A new field is empty
    // and has no clear button; the first typed character makes follow_text add one, and deleting
    // the last removes it.
    QObject::connect(input, &QLineEdit::textChanged, input, [input] { follow_text(input); });
    return input;
}

void clear_search(QLineEdit* field) {
    {
        // The blocker silences textChanged, and with it the connection made in search_field, so
        // the clear button has to be updated by hand once the text is gone.
        const QSignalBlocker quiet(field);
        field->clear();
    }
    follow_text(field);
}

QComboBox* filter_choice(QWidget* parent) {
    auto* combo = new QComboBox(parent);
    combo->setObjectName("loginInput");
    // Long entries (a company's name) widen the popup, never the field, so the search field keeps
    // its width beside the lists.
    combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    combo->setMinimumContentsLength(12);
    // In a narrow window the lists give up width first, so that the switch and the button beside
    // them keep their whole captions.
    combo->setMinimumWidth(FILTER_CHOICE_NARROWEST);
    return combo;
}

QCheckBox* hide_archived_switch(QWidget* parent) {
    auto* box = new QCheckBox(QStringLiteral("Скрывать архивные"), parent);
    box->setChecked(true);
    box->setSizePolicy(QSizePolicy::Fixed, box->sizePolicy().verticalPolicy());
    return box;
}

TablePanel table_panel(QWidget* page, const QString& hint, const QStringList& columns, int stretched) {
    TablePanel panel;
    auto* column = framed_column(page, &panel.frame, 18, 18, 12);
    panel.hint_row = new QHBoxLayout;
    if (!hint.isEmpty()) {
        panel.hint_row->addWidget(styled_label(hint, "dashboardUpdatedAt", panel.frame));
        panel.hint_row->addStretch(1);
    }
    column->addLayout(panel.hint_row);
    panel.status = styled_label(QString(), "pageDescription", panel.frame);
    panel.status->setWordWrap(true);
    panel.status->hide();
    column->addWidget(panel.status);
    panel.table = new QTableWidget(0, static_cast<int>(columns.size()), panel.frame);
    panel.table->setHorizontalHeaderLabels(columns);
    style_management_table(panel.table);
    QHeaderView* header = panel.table->horizontalHeader();
    // With five columns and `stretched` 2, columns 0 and 1 share the free width and 2 to 4 fit
    // their contents; 0 makes them all fit, and five or more makes them all stretch.
    for (int i = 0; i < columns.size(); ++i) {
        header->setSectionResizeMode(i, i < stretched ? QHeaderView::Stretch : QHeaderView::ResizeToContents);
    }
    column->addWidget(panel.table, 1);
    return panel;
}

void set_record_row(QTableWidget* table, int row, const QString& id, std::initializer_list<QTableWidgetItem*> cells) {
    int column = 0;
    // The row must exist already and header sorting should be off, as TableFill arranges: with
    // sorting on, setItem moves a row as soon as its sort column is written, and the remaining
    // cells would land in another record's row. The table takes ownership of the cells.
    for (QTableWidgetItem* cell : cells) {
        // The id sits on each cell, so whichever one is clicked leads to the record.
        // InstantTableItem keeps its sort key in the next role, so the two do not collide.
        cell->setData(Qt::UserRole, id);
        table->setItem(row, column++, cell);
    }
    table->setRowHeight(row, 46);
}

QTableWidgetItem* status_cell(const QString& text, const QColor& colour) {
    auto* cell = new QTableWidgetItem(text);
    cell->setForeground(colour);
    return cell;
}

void show_filter_outcome(QLabel* summary, QLabel* status, std::size_t shown, std::size_t total,
                         const QString& none_found) {
    summary->setText(QStringLiteral("Показано: %1 из %2").arg(shown).arg(total));
    // An empty result shows the message even when `total` is 0, so one text has to suit both no
    // records and no matches.
    if (shown == 0) {
        status->setText(none_found);
        status->show();
    } else {
        status->hide();
    }
}

void show_counts(const std::vector<QLabel*>& values, const std::vector<int>& counts) {
    // The cards decide how many values are written: counts {4, 1} on three cards show 4, 1 and 0,
    // and counts beyond the last card are ignored.
    for (std::size_t i = 0; i < values.size(); ++i) {
        values[i]->setText(QString::number(i < counts.size() ? counts[i] : 0));
    }
}

}  // namespace quorvel::desktop
