#pragma once

// Pieces the management pages share: how enumerated values and local times read, the counter card,
// the loose e-mail check of the forms and table cells that sort by what they stand for.

#include <QtWidgets/QTableWidgetItem>
#include <exception>
#include <string_view>

#include "desktop/api/date_time.hpp"

class QComboBox;
class QFrame;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QTableWidget;
class QWidget;

namespace quorvel::desktop {

// "company_administrator" reads "Company Administrator".
QString display_value(std::string_view value);

// The moment in the computer's time zone as dd.MM.yyyy HH:mm.
QString local_time_text(const DateTime& moment);

// Not empty, an "@", and a "." in the part after the last "@"; the server checks strictly.
bool looks_like_email(const QString& trimmed);

// Characters as a user counts them (code points, not UTF-16 units).
int character_count(const QString& text);

// What a page shows for a request that failed: the server's refusal or the transport's failure as it
// came; for an answer whose records could not be read, that the server's data was not understood and
// why.
QString request_failure_text(const std::exception& error);

QLabel* styled_label(const QString& text, const char* object_name, QWidget* parent = nullptr);
// A button with the given style name and the pointing-hand cursor.
QPushButton* styled_button(const QString& text, const char* object_name, QWidget* parent = nullptr);

// A page's header row: its title (30 px, bold) over a grey subtitle, taking the free width; the page
// adds its buttons at the right.
QHBoxLayout* page_header(const QString& title, const QString& subtitle, QWidget* parent);
// A heading over one part of a page (18 px, semi-bold).
QLabel* section_heading(const QString& text, QWidget* parent);
// A line of secondary text in the pages' grey.
QLabel* muted_label(const QString& text, QWidget* parent);

// A `dashboardCard` frame with its title over a value label starting at "0"; `value` receives it.
QFrame* counter_card(const QString& title, QLabel** value);

// A cell that shows a time's text but sorts by its instant, so that 01.02 follows 15.01.
class InstantTableItem : public QTableWidgetItem {
public:
    InstantTableItem(const QString& text, const DateTime& moment);
    bool operator<(const QTableWidgetItem& other) const override;

private:
    long long key_;
};

// The management tables' common look: alternating dark rows, whole single rows selected, no editing,
// no grid or row numbers, 46 px rows, and the header and cell styling on top of the theme.
void style_management_table(QTableWidget* table);

// Header sorting of the management tables: rows keep the order they were written in until a header
// is pressed; from then on the table sorts by that column and keeps that sort across refills.
void sort_after_first_header_press(QTableWidget* table);

// Header sorting off while a table's rows are written; `end` switches it back on (re-sorting) when
// it was on.
class TableFill {
public:
    explicit TableFill(QTableWidget* table);
    ~TableFill();
    TableFill(const TableFill&) = delete;
    TableFill& operator=(const TableFill&) = delete;

private:
    QTableWidget* table_;
    bool sorting_;
};

// Selects the entry whose item data equals `data`; false (selection unchanged) when none does.
bool select_data(QComboBox* combo, const QVariant& data);

}  // namespace quorvel::desktop
