#pragma once

// The building blocks of the management pages (companies, users, invitations, SIP telephony): the
// heading with its buttons and summary line, the row of counter cards, the filter panel and the
// panel that holds a record table with its hint and status line. Each page composes the blocks it
// needs, so the pages keep one look and one behaviour for the same part.

#include <QtCore/QStringList>
#include <cstddef>
#include <initializer_list>
#include <vector>

class QCheckBox;
class QColor;
class QComboBox;
class QFrame;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QTableWidget;
class QTableWidgetItem;
class QVBoxLayout;
class QWidget;

namespace quorvel::desktop {

// A frameless scroll area filling `page`, see-through to the window's colour; the page lays its
// content on the returned body, which takes the page's width and scrolls vertically once the
// content is taller than the page (the smallest window the program allows).
QWidget* scrolling_body(QWidget* page);

struct ManagementHeading {
    QHBoxLayout* row = nullptr;      // the page adds its buttons at the right
    QLabel* summary = nullptr;       // "Показано: 3 из 5" and the like, under the description
};

// The title ("pageTitle") over the description ("pageDescription"), any further grey notes, and the
// summary line, left; the free width between them and the page's buttons.
ManagementHeading management_heading(QWidget* page, const QString& title, const QString& description,
                                     const QStringList& notes = {});

// One counter card per title, side by side; the value labels in the titles' order.
QHBoxLayout* counter_row(const QStringList& titles, std::vector<QLabel*>& values);

// The framed panel of a page's filters: the search field's row over the row of lists and switches,
// so that neither covers the other in the smallest window. The page adds its controls to the rows.
struct FilterPanel {
    QFrame* frame = nullptr;
    QHBoxLayout* row = nullptr;
    QHBoxLayout* second_row = nullptr;
};
FilterPanel filter_panel(QWidget* page);

// The filter panel's controls in the pages' look: a search field (themed, with a clear button that
// shows only while there is text to clear), a themed choice list, and the "hide archived" switch on.
QLineEdit* search_field(const QString& placeholder, QWidget* parent);
QComboBox* filter_choice(QWidget* parent);
// Empties a search field without telling its listeners (a reset re-filters once afterwards), and
// drops its clear button with the text.
void clear_search(QLineEdit* field);
QCheckBox* hide_archived_switch(QWidget* parent);

// The framed panel of a record table: a row with the grey hint (the page may add buttons to it), the
// word-wrapped status line (hidden), and the management table with its headers, the leading
// `stretched` columns taking the free width and the others fitting their contents.
struct TablePanel {
    QFrame* frame = nullptr;
    QHBoxLayout* hint_row = nullptr;
    QLabel* status = nullptr;
    QTableWidget* table = nullptr;
};
TablePanel table_panel(QWidget* page, const QString& hint, const QStringList& columns, int stretched);

// Writes one table row: the cells in column order, each carrying the record's id in its user data.
void set_record_row(QTableWidget* table, int row, const QString& id, std::initializer_list<QTableWidgetItem*> cells);

// A cell whose text takes the colour of the status it names.
QTableWidgetItem* status_cell(const QString& text, const QColor& colour);

// After the filters ran: the heading's summary "Показано: {shown} из {total}", and the table's status
// line saying `none_found` when the filters left nothing (hidden otherwise).
void show_filter_outcome(QLabel* summary, QLabel* status, std::size_t shown, std::size_t total,
                         const QString& none_found);

// Counter values from a count per status, in the cards' order.
void show_counts(const std::vector<QLabel*>& values, const std::vector<int>& counts);

}  // namespace quorvel::desktop
