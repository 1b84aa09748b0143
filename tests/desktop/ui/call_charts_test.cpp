// The dashboard's seven-day charts: which calls count on which day, which metric a call gives, and
// what is painted where, read back from pixels of an image of fixed size.
#include <gtest/gtest.h>

#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <cmath>
#include <filesystem>

#include "desktop/ui/call_charts.hpp"
#include "desktop/ui/company_dashboard_page.hpp"
#include "tests/support/test_paths.hpp"

using namespace quorvel;
using namespace quorvel::desktop;

namespace {

// Passed to every set_calls here, so the charts cover 11 to 17 December 2026 whatever the
// machine's clock says.
const QDate TODAY(2026, 12, 17);
// Both the fill under each painting and the proof that nothing was painted: several checks compare
// a pixel with it exactly.
const QColor BACKGROUND("#171a21");
// With the margins in Plot this puts the activity days exactly 57 pixels apart: (402 - 60) / 6.
constexpr int WIDTH = 402;
constexpr int HEIGHT = 232;

// Builds the call through CallDto::from_dict, so times and metadata are parsed from JSON rather
// than set on the object.
CallDto call_created(const std::string& created_at, Json metadata = Json::object(),
                     std::optional<Json> telephony = std::nullopt) {
    Json payload{{"call_id", Uuid::random_v4().to_string()}, {"created_at", created_at}, {"metadata", metadata}};
    // Without telephony the key is left out altogether, which is not the same payload as a null
    // value.
    if (telephony) payload["telephony"] = *telephony;
    return CallDto::from_dict(payload);
}

// A call at noon UTC of the chart day `day` (0 the oldest, 6 today).
CallDto call_on(int day, Json metadata = Json::object()) {
    // Day 6 adds nothing and gives the 17th; day 0 goes back six days to the 11th.
    const QDate date = TODAY.addDays(day - 6);
    return call_created(date.toString(QStringLiteral("yyyy-MM-dd")).toStdString() + "T12:00:00+00:00",
                        std::move(metadata));
}

// Works for both chart classes, as it needs only a paint(painter, width, height) that can be
// called on a const chart.
template <typename Chart>
QImage painted(const Chart& chart) {
    QImage image(WIDTH, HEIGHT, QImage::Format_ARGB32);
    // A new QImage holds undefined pixels, so it has to be filled before painting or the
    // comparisons with BACKGROUND would mean nothing.
    image.fill(BACKGROUND);
    QPainter painter(&image);
    chart.paint(painter, WIDTH, HEIGHT);
    // The painter must let go of the image before the image leaves this function.
    painter.end();
    return image;
}

// Keeps the picture for a person to look at; the checks read the image in memory, not the file.
void save_artefact(const QImage& image, const std::string& name) {
    const std::filesystem::path folder = QUORVEL_TEST_ARTEFACTS;
    // Creates missing parents too and does nothing if the folder is already there, so tests may
    // call it in any order.
    std::filesystem::create_directories(folder);
    image.save(QString::fromStdString((folder / (name + ".png")).string()));
}

// Gives the pixel that contains a point of the plot. METRIC.x(1) is 42 + 346 / 6 = 99.67, so
// column 99 is read.
QColor at(const QImage& image, double x, double y) {
    return image.pixelColor(static_cast<int>(std::floor(x)), static_cast<int>(std::floor(y)));
}

::testing::AssertionResult same_colour(const QColor& seen, const QColor& expected, int tolerance = 3) {
    // Each channel may differ by up to and including the tolerance, which absorbs rounding in
    // blending. Alpha is not compared.
    if (std::abs(seen.red() - expected.red()) <= tolerance && std::abs(seen.green() - expected.green()) <= tolerance &&
        std::abs(seen.blue() - expected.blue()) <= tolerance) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "saw " << seen.name().toStdString() << ", expected "
                                         << expected.name().toStdString();
}

// How far the pixel has moved from the background towards `target`, 0 to 1 (by the largest channel).
double share_towards(const QColor& seen, const QColor& target) {
    // Each row holds one channel as seen, background, target; the loop below reads them by these
    // positions.
    const int channels[3][3] = {{seen.red(), BACKGROUND.red(), target.red()},
                                {seen.green(), BACKGROUND.green(), target.green()},
                                {seen.blue(), BACKGROUND.blue(), target.blue()}};
    // Starting at 0 means that a pixel that moved away from the target in every channel still
    // gives 0, not a negative share.
    double share = 0.0;
    for (const auto& c : channels) {
        // A channel that is equal in background and target says nothing and would divide by zero.
        // For example, red 30 between background 23 and target 37 gives 7 / 14 = 0.5.
        if (c[2] != c[1]) share = std::max(share, double(c[0] - c[1]) / double(c[2] - c[1]));
    }
    return share;
}

// Looks at every pixel until the first match, so a false result proves that the colour is nowhere
// in the image.
bool any_pixel_near(const QImage& image, const QColor& colour, int tolerance = 6) {
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (same_colour(image.pixelColor(x, y), colour, tolerance)) return true;
        }
    }
    return false;
}

// The box is centred on centre_x but hangs down from top. Columns outside the image are skipped,
// because the box of the last day runs past the right edge: 384 + 28 is 412 of 402. Rows are not
// checked, so the caller must keep them inside the image.
bool box_has_ink(const QImage& image, double centre_x, double top, double width, double height) {
    for (int y = static_cast<int>(top); y < static_cast<int>(top + height); ++y) {
        for (int x = static_cast<int>(centre_x - width / 2); x < static_cast<int>(centre_x + width / 2); ++x) {
            // Compares exactly, so even a faint edge pixel of a letter counts as ink.
            if (x >= 0 && x < image.width() && image.pixelColor(x, y) != BACKGROUND) return true;
        }
    }
    return false;
}

// The plot of each chart at WIDTH x HEIGHT.
struct Plot {
    // The height is 180, which leaves 34 pixels below the plot for the dates. The width has no
    // default and must be given, as the two charts differ in it.
    double left = 42, top = 18, width, height = HEIGHT - 52;
    double bottom() const { return top + height; }
    // Seven days span six gaps, so day 0 lies on the left edge of the plot and day 6 on the right
    // edge.
    double x(int day) const { return left + width / 6.0 * day; }
    double grid_y(int line) const { return top + height * line / 4.0; }
};
// The two plots share their left edge but not their width, so the same day has a different x in
// each. Use the one that belongs to the painted chart.
const Plot ACTIVITY{.width = WIDTH - 60};
const Plot METRIC{.width = WIDTH - 56};

}  // namespace

// The day is the date written in the call's own timestamp; nothing is converted to the machine's
// zone, so the result is the same wherever the test runs.
TEST(CallCharts, CallsCountOnTheDateTheirTimeCarriesAmongTheSevenLocalDays) {
    CallActivityChart chart;
    chart.set_calls(
        {
            call_created("2026-12-17T04:30:00+00:00"),  // evening of the 16th west of UTC: counts on the 17th
            call_created("2026-12-18T03:00:00+00:00"),  // still the 17th locally west of UTC, but after today
            call_created("2026-12-16T23:30:00-05:00"),  // carries its own zone: the 16th, not converted
            call_created("2026-12-10T12:00:00+00:00"),  // eight days old
            call_created("2026-12-11T00:00:00+00:00"),  // the oldest day
            call_created("2026-12-11T23:59:59+00:00"),
        },
        TODAY);
    // Four of the six calls count: two on the 11th, one on the 16th and one on the 17th. Those of
    // the 10th and the 18th fall outside the window and are dropped, not moved to the nearest day.
    EXPECT_EQ(chart.counts(), (std::array<int, 7>{2, 0, 0, 0, 0, 1, 1}));
    EXPECT_EQ(chart.labels(),
              (std::array<QString, 7>{"11.12", "12.12", "13.12", "14.12", "15.12", "16.12", "17.12"}));

    // The metric chart groups the same way.
    MetricTrendChart latency(CompanyDashboardPage::CHART_LATENCY_KEYS());
    // The two outer calls carry 900 so that a wrong grouping shows: if the call of the 18th were
    // counted as today, the mean would be 600 instead of 300.
    latency.set_calls({call_created("2026-12-17T04:30:00+00:00", {{"latency_ms", 300}}),
                       call_created("2026-12-10T12:00:00+00:00", {{"latency_ms", 900}}),
                       call_created("2026-12-18T01:00:00+00:00", {{"latency_ms", 900}})},
                      TODAY);
    EXPECT_EQ(latency.values()[6], 300.0);
    // A day without a value is empty rather than 0, which lets the chart leave it out instead of
    // drawing a dot at the bottom.
    for (int day = 0; day < 6; ++day) EXPECT_FALSE(latency.values()[day]) << day;
}

// All keys are tried in one source before the next source is looked at: first the metadata itself,
// then its known nested objects, then telephony.
TEST(CallCharts, AMetricSearchesSourcesBeforeKeysAndTakesOnlyWhatReadsAsANumber) {
    // Taken from the dashboard page, so the cases run against the key list the page offers, in its
    // order.
    const auto& keys = CompanyDashboardPage::CHART_LATENCY_KEYS();
    struct Case {
        const char* name;
        Json metadata;
        std::optional<Json> telephony;
        std::optional<double> expected;
    };
    // The order of nested objects is the chart's own, not that of the payload: "latency" is
    // written before "metrics" in one case, yet the 30 from "metrics" is the answer.
    const Case cases[] = {
        {"a text that is no number falls through to the next key",
         {{"translation_latency_ms", "slow"}, {"end_to_end_latency_ms", 700}}, std::nullopt, 700.0},
        {"the bridge's metrics object is searched", {{"realtime_metrics", {{"translation_latency_ms", 321.5}}}},
         std::nullopt, 321.5},
        {"a numeric text", {{"latency_ms", " 812.5 "}}, std::nullopt, 812.5},
        {"a boolean counts 1", {{"latency_ms", true}}, std::nullopt, 1.0},
        {"the metadata itself wins over an earlier key nested",
         {{"metrics", {{"translation_latency_ms", 100}}}, {"end_to_end_latency_ms", 900}}, std::nullopt, 900.0},
        {"nested objects in their order", {{"latency", {{"latency_ms", 40}}}, {"metrics", {{"latency_ms", 30}}}},
         std::nullopt, 30.0},
        {"null, empty text and a list are skipped",
         {{"translation_latency_ms", nullptr}, {"translation_latency", ""}, {"latency_ms", Json::array({5})}},
         std::nullopt, std::nullopt},
        {"a nested entry that is not an object is no source", {{"metrics", "translation_latency_ms"}}, std::nullopt,
         std::nullopt},
        {"objects the charts do not know are not searched", {{"call_metrics", {{"latency_ms", 5}}}}, std::nullopt,
         std::nullopt},
        {"telephony comes last", {{"note", 1}}, Json{{"latency_ms", 55}}, 55.0},
        {"not-a-number texts are no numbers", {{"latency_ms", "nan"}, {"end_to_end_latency_ms", "0x10"}},
         std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        const CallDto call = call_created("2026-12-17T10:00:00+00:00", c.metadata, c.telephony);
        // Comparing the optionals covers both outcomes: the same number, or no number on either
        // side. The expected fractions all end in .5, so they compare exactly.
        EXPECT_EQ(MetricTrendChart::metric_value(call, keys), c.expected) << c.name;
    }
}

// The five labels stand for the whole, three quarters, half, a quarter and none of the largest
// daily count, from top to bottom. The top is at least 1, even without calls.
TEST(CallCharts, TheActivityScaleLabelsRoundHalvesToEven) {
    struct Case {
        std::vector<int> calls_per_day;  // from the oldest day
        std::array<long long, 5> labels;
    };
    // A largest day of 6 gives 6, 4.5, 3, 1.5 and 0, and the halves go to the even neighbours 4
    // and 2. Rounding halves up would give 5 for 4.5. Without calls the middle label is 0.5 and
    // becomes 0.
    const Case cases[] = {
        {{}, {1, 1, 0, 0, 0}},
        {{0, 0, 0, 0, 0, 0, 2}, {2, 2, 1, 0, 0}},
        {{1, 6}, {6, 4, 3, 2, 0}},
        {{3}, {3, 2, 2, 1, 0}},
    };
    for (const Case& c : cases) {
        std::vector<CallDto> calls;
        for (std::size_t day = 0; day < c.calls_per_day.size(); ++day) {
            // A list shorter than seven leaves the later days without calls, so {3} means three
            // calls on the oldest day only.
            for (int n = 0; n < c.calls_per_day[day]; ++n) calls.push_back(call_on(static_cast<int>(day)));
        }
        CallActivityChart chart;
        chart.set_calls(calls, TODAY);
        EXPECT_EQ(chart.y_labels(), c.labels) << ::testing::PrintToString(c.calls_per_day);
    }
}

TEST(CallCharts, WithoutCallsTheActivityLineLiesFlatWithSevenDotsAndTheMetricShowsOnlyItsGrid) {
    CallActivityChart activity;
    activity.set_calls({}, TODAY);
    const QImage image = painted(activity);
    save_artefact(image, "chart_activity_empty");
    for (int day = 0; day < 7; ++day) {
        // With every count at 0 the dots sit on the bottom line, and the point read is the centre
        // of each.
        EXPECT_TRUE(same_colour(at(image, ACTIVITY.x(day), ACTIVITY.bottom()), QColor("#67a0ff"))) << "dot " << day;
        EXPECT_TRUE(box_has_ink(image, ACTIVITY.x(day), ACTIVITY.bottom() + 8, 56, 18)) << "date " << day;
    }
    for (int day = 0; day < 6; ++day) {
        // Halfway between two days is 28.5 pixels from either, clear of the dots, so only the line
        // can be seen there.
        const double between = (ACTIVITY.x(day) + ACTIVITY.x(day + 1)) / 2;
        // The line is centred on y 198 and lies across the rows on both sides of it; half a pixel
        // up reads row 197.
        EXPECT_TRUE(same_colour(at(image, between, ACTIVITY.bottom() - 0.5), QColor("#4f8cff"))) << "line " << day;
        // Above the flat line nothing but grid: no area.
        EXPECT_EQ(at(image, between, ACTIVITY.top + ACTIVITY.height * 3 / 8), BACKGROUND) << day;
    }
    for (int line = 0; line < 4; ++line) {
        const double x = (ACTIVITY.x(2) + ACTIVITY.x(3)) / 2;
        const double y = ACTIVITY.grid_y(line);
        // A thin line on a whole coordinate can be shared between the row above and the row below.
        // The stronger of the two is taken, and 0.4 lets a half-covered row pass.
        EXPECT_GT(std::max(share_towards(at(image, x, y), QColor("#252c37")),
                           share_towards(at(image, x, y - 1), QColor("#252c37"))),
                  0.4)
            << "grid line " << line;
    }

    MetricTrendChart metric(CompanyDashboardPage::CHART_QUALITY_KEYS(), 5.0);
    // The call has metadata, but jitter is not among the quality keys, so the chart gets no value.
    // This tests more than an empty list of calls would.
    metric.set_calls({call_on(6, {{"jitter_ms", 4}})}, TODAY);
    const QImage metric_image = painted(metric);
    // Green is the colour of this chart's dots and line, so its absence means that no point was
    // drawn.
    EXPECT_FALSE(any_pixel_near(metric_image, QColor("#22c77a")));
    for (int day = 0; day < 7; ++day) {
        EXPECT_TRUE(box_has_ink(metric_image, METRIC.x(day), METRIC.bottom() + 8, 50, 18)) << "date " << day;
    }
    // All five lines are checked here, as without values nothing is painted over the bottom one.
    for (int line = 0; line <= 4; ++line) {
        const double x = (METRIC.x(2) + METRIC.x(3)) / 2;
        const double y = METRIC.grid_y(line);
        EXPECT_GT(std::max(share_towards(at(metric_image, x, y), QColor("#27303c")),
                           share_towards(at(metric_image, x, y - 1), QColor("#27303c"))),
                  0.4)
            << "grid line " << line;
    }
}

TEST(CallCharts, CountsRiseToTheirShareOfTheLargestDayWithTheAreaBelow) {
    CallActivityChart chart;
    chart.set_calls({call_on(3), call_on(4), call_on(4), call_on(5), call_on(5), call_on(6)}, TODAY);
    ASSERT_EQ(chart.counts(), (std::array<int, 7>{0, 0, 0, 1, 2, 2, 1}));
    const QImage image = painted(chart);
    save_artefact(image, "chart_activity");
    // Each count divided by the largest, 2. A count of 1 is at 0.5, so its dot is expected at y
    // 198 - 90 = 108.
    const double heights[7] = {0, 0, 0, 0.5, 1, 1, 0.5};
    for (int day = 0; day < 7; ++day) {
        EXPECT_TRUE(same_colour(at(image, ACTIVITY.x(day), ACTIVITY.bottom() - ACTIVITY.height * heights[day]),
                                QColor("#67a0ff")))
            << "dot " << day;
    }
    // Between the two full days the line runs along the top and the area fills the plot below it.
    const double between = (ACTIVITY.x(4) + ACTIVITY.x(5)) / 2;
    EXPECT_TRUE(same_colour(at(image, between, ACTIVITY.top), QColor("#4f8cff")));
    const QColor fill(47, 111, 237);
    // The fill laid over the background at an opacity of 35 of 255, worked out per channel: red
    // 26, green 37, blue 61. Integer division drops the fractions, which the tolerance of
    // same_colour absorbs.
    const QColor blended(BACKGROUND.red() + (fill.red() - BACKGROUND.red()) * 35 / 255,
                         BACKGROUND.green() + (fill.green() - BACKGROUND.green()) * 35 / 255,
                         BACKGROUND.blue() + (fill.blue() - BACKGROUND.blue()) * 35 / 255);
    // Three eighths and seven eighths of the height lie midway between grid lines. Finding the
    // same colour at both shows an even fill, not a gradient.
    EXPECT_TRUE(same_colour(at(image, between, ACTIVITY.top + ACTIVITY.height * 3 / 8), blended));
    EXPECT_TRUE(same_colour(at(image, between, ACTIVITY.top + ACTIVITY.height * 7 / 8), blended));
    // Where every count is 0 there is no area.
    EXPECT_EQ(at(image, (ACTIVITY.x(0) + ACTIVITY.x(1)) / 2, ACTIVITY.top + ACTIVITY.height * 7 / 8), BACKGROUND);
}

TEST(CallCharts, MetricPointsSitAtTheirShareOfTheScaleTop) {
    const QColor green("#22c77a");
    {
        SCOPED_TRACE("a latency mean of 500 puts the top at 600; one value is one dot and no line");
        MetricTrendChart chart(CompanyDashboardPage::CHART_LATENCY_KEYS());
        chart.set_calls({call_on(3, {{"translation_latency_ms", 400}}), call_on(3, {{"translation_latency_ms", 600}})},
                        TODAY);
        EXPECT_EQ(chart.values()[3], 500.0);
        // The top lies above the largest mean, so the dot stays below the upper edge of the plot.
        EXPECT_DOUBLE_EQ(chart.scale_top(), 600.0);
        const QImage image = painted(chart);
        save_artefact(image, "chart_latency_single");
        // 500 of 600 is five sixths of 180, or 150 pixels above the bottom: y 48, which is on no
        // grid line.
        const double y = METRIC.bottom() - METRIC.height * 5.0 / 6.0;
        EXPECT_TRUE(same_colour(at(image, METRIC.x(3), y), green));
        // Twenty pixels to either side is outside the dot, so a line to or from a neighbouring day
        // would show here.
        EXPECT_EQ(at(image, METRIC.x(3) - 20, y), BACKGROUND);
        EXPECT_EQ(at(image, METRIC.x(3) + 20, y), BACKGROUND);
    }
    {
        SCOPED_TRACE("quality tops at 5.0 and a larger mean sits on the top line; gaps are bridged");
        MetricTrendChart chart(CompanyDashboardPage::CHART_QUALITY_KEYS(), 5.0);
        // The two calls of day 3 use different quality keys and still go into one mean: (6 + 7) /
        // 2 = 6.5.
        chart.set_calls({call_on(1, {{"mos", 2.5}}), call_on(3, {{"mos", 6}}), call_on(3, {{"mos_score", 7}})},
                        TODAY);
        // The stored mean stays above the scale top; only the drawn position is held at the top
        // line.
        EXPECT_EQ(chart.values()[3], 6.5);
        EXPECT_DOUBLE_EQ(chart.scale_top(), 5.0);
        const QImage image = painted(chart);
        save_artefact(image, "chart_quality");
        const double y1 = METRIC.bottom() - METRIC.height * 0.5;
        EXPECT_TRUE(same_colour(at(image, METRIC.x(1), y1), green));
        EXPECT_TRUE(same_colour(at(image, METRIC.x(3), METRIC.top), green));
        // The line skips day 2 (no value) and joins days 1 and 3 straight.
        const double mid_x = (METRIC.x(1) + METRIC.x(3)) / 2, mid_y = (y1 + METRIC.top) / 2;
        // The midpoint is at y 63, on a grid line. The tolerance of 40 allows for the soft edge of
        // a sloping line, while the grid colour is far too dark in the green channel to pass.
        EXPECT_TRUE(same_colour(at(image, mid_x, mid_y), green, 40));
        // Bridging the gap is a matter of drawing only; day 2 does not get an interpolated value.
        EXPECT_FALSE(chart.values()[2]);
    }
    {
        SCOPED_TRACE("without a value the scale top is 1.0; a negative mean sits on the bottom line");
        MetricTrendChart chart(CompanyDashboardPage::CHART_LATENCY_KEYS());
        EXPECT_DOUBLE_EQ(chart.scale_top(), 1.0);
        chart.set_calls({call_on(6, {{"latency_ms", -20}})}, TODAY);
        // A negative mean must not become the scale: the top stays at 1.0, so the division for the
        // position keeps a positive divisor.
        EXPECT_DOUBLE_EQ(chart.scale_top(), 1.0);
        EXPECT_TRUE(same_colour(at(painted(chart), METRIC.x(6), METRIC.bottom()), green));
    }
}
