// Pieces of the management pages: how values and times read, the loose e-mail check, and table
// cells that sort times by their instant rather than their day-first text.
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QTableWidget>

#include "desktop/ui/page_support.hpp"
#include "tests/desktop/ui/page_fixtures.hpp"

using namespace quorvel;
using namespace quorvel::desktop;
using namespace quorvel::testing;

// Underscores become spaces and each word gets a capital, so the server's "meta_direct" reads
// "Meta Direct".
TEST(PageSupport, EnumeratedValuesReadAsCapitalisedWords) {
    EXPECT_EQ(display_value("company_administrator"), QStringLiteral("Company Administrator"));
    EXPECT_EQ(display_value("active"), QStringLiteral("Active"));
    EXPECT_EQ(display_value("meta_direct"), QStringLiteral("Meta Direct"));
}

TEST(PageSupport, TheLooseEmailCheckWantsADotAfterTheLastAt) {
    const std::vector<std::pair<const char*, bool>> cases = {
        {"a@b.c", true},          {"x@y@z.org", true},    {"@b.c", true},  // the server judges the rest
        {"", false},              {"ab.c", false},        {"a@b", false},
        {"a.b@c", false},         {"a@b.c@d", false},
    };
    for (const auto& [text, valid] : cases) EXPECT_EQ(looks_like_email(QString::fromUtf8(text)), valid) << text;
}

TEST(PageSupport, TimesAreShownLocallyDayFirst) {
    const DateTime moment = DateTime::parse("2026-02-01T09:05:00+00:00");
    // The expected text is computed by Qt from the same instant instead of being written out, so
    // the test holds in whatever time zone the machine uses.
    const QDateTime local = QDateTime::fromSecsSinceEpoch(
        std::chrono::duration_cast<std::chrono::seconds>(moment.utc.time_since_epoch()).count(), Qt::LocalTime);
    EXPECT_EQ(local_time_text(moment), local.toString(QStringLiteral("dd.MM.yyyy HH:mm")));
    // Ten characters of date, a space and five of time; day, month and hour keep their leading
    // zeros.
    EXPECT_EQ(local_time_text(moment).size(), 16);
}

TEST(PageSupport, TimeCellsSortByTheirInstantNotTheirText) {
    // 01.02 reads before 15.01 as text; as instants it comes after, and a year later still later.
    const std::vector<const char*> moments = {"2026-02-01T10:00:00+00:00", "2027-01-02T10:00:00+00:00",
                                              "2026-01-15T10:00:00+00:00"};
    QTableWidget table(static_cast<int>(moments.size()), 1);
    for (int row = 0; row < static_cast<int>(moments.size()); ++row) {
        const DateTime moment = DateTime::parse(moments[static_cast<std::size_t>(row)]);
        // The table takes ownership of the item. Sorting is not switched on yet, so each item
        // stays in the row it was put in.
        table.setItem(row, 0, new InstantTableItem(local_time_text(moment), moment));
    }
    table.sortItems(0, Qt::AscendingOrder);
    // Chronological order is 15 January 2026, 1 February 2026, 2 January 2027, hence the indexes
    // 2, 0, 1. Sorted as text, "15.01.2026" would come last instead of first.
    const std::vector<std::string> expected = {
        local_time_text(DateTime::parse(moments[2])).toStdString(),
        local_time_text(DateTime::parse(moments[0])).toStdString(),
        local_time_text(DateTime::parse(moments[1])).toStdString()};
    EXPECT_EQ(column_texts(&table, 0), expected);
    table.sortItems(0, Qt::DescendingOrder);
    EXPECT_EQ(column_texts(&table, 0), (std::vector<std::string>{expected[2], expected[1], expected[0]}));
}

TEST(PageSupport, RowsKeepTheirOrderUntilAHeaderIsPressedAndKeepThatSortAfterwards) {
    QTableWidget table(3, 1);
    sort_after_first_header_press(&table);
    // Refills the table the way a page reload does. While sorting is active, QTableWidget may move
    // a row as soon as its item is set, and later writes by row number would then land in the
    // wrong row; the guard lives until the fill is complete.
    const auto fill = [&table](std::vector<const char*> texts) {
        const TableFill filling(&table);
        table.setRowCount(static_cast<int>(texts.size()));
        for (int row = 0; row < static_cast<int>(texts.size()); ++row) {
            table.setItem(row, 0, new QTableWidgetItem(QString::fromUtf8(texts[static_cast<std::size_t>(row)])));
        }
    };
    fill({"b", "c", "a"});
    EXPECT_EQ(column_texts(&table, 0), (std::vector<std::string>{"b", "c", "a"}));
    // The header needs a real size and layout before a position inside its section can be computed
    // and clicked.
    table.resize(300, 200);
    table.show();
    QHeaderView* header = table.horizontalHeader();
    const QPoint section(header->sectionViewportPosition(0) + 5, header->height() / 2);
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, section);
    using Texts = std::vector<std::string>;
    const Texts first = column_texts(&table, 0);
    // Either direction is accepted for the first press. The one observed is remembered, and the
    // later expectations are derived from it.
    const bool ascending = first == Texts{"a", "b", "c"};
    EXPECT_TRUE(ascending || (first == Texts{"c", "b", "a"}));
    // New rows arrive after the sort was chosen: with an ascending sort "e", "d", "f" must come
    // out as d, e, f without another press.
    fill({"e", "d", "f"});
    const Texts up = {"d", "e", "f"}, down = {"f", "e", "d"};
    EXPECT_EQ(column_texts(&table, 0), ascending ? up : down);
    // A second press on the same section reverses the direction, for the refilled rows too.
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, section);
    EXPECT_EQ(column_texts(&table, 0), ascending ? down : up);
}
