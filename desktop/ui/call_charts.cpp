/*
 * Buckets calls into the seven days ending today and draws the result as two hand-painted charts,
 * one of counts and one of daily means. In both, set_calls maps each call to a day through
 * call_day and day_index, replaces the stored per-day values and labels, and asks Qt for a
 * repaint. The paint event then hands its painter to paint, which reads that stored state and
 * changes none of it, so a picture shows the last set_calls. Grid, day captions and date
 * arithmetic are shared helpers, and both charts place day 0 on the plot's left edge and day 6 on
 * its right.
 */
#include "desktop/ui/call_charts.hpp"

#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>

#include "desktop/ui/call_values.hpp"

namespace quorvel::desktop {

namespace {

// Passed to call_values::metric_sources when a trend value is looked up. The call details text
// keeps its own, longer list, so a name added here does not reach it.
const call_values::Keys CHART_NESTED_SOURCES = {"metrics", "realtime_metrics", "latency", "quality_metrics"};

QFont small_font(const QWidget& widget) {
    QFont font = widget.font();
    font.setPointSize(8);
    return font;
}

// Draws five horizontal lines that cut the plot into four equal bands, the first on the top edge
// and the last on the bottom. The count chart places its scale labels with the same formula, so a
// change in the number of lines must be made in both places.
void draw_grid(QPainter& painter, const QRectF& plot, const QColor& colour, double width) {
    painter.setPen(QPen(colour, width));
    for (int line = 0; line < 5; ++line) {
        const double y = plot.top() + plot.height() * line / 4.0;
        painter.drawLine(QPointF(plot.left(), y), QPointF(plot.right(), y));
    }
}

// Centres each caption under its day's point, starting 8 pixels below the plot. The boxes are as
// wide as box_width says and are not clipped to the plot, so the first and last reach half a box
// beyond its edges.
void draw_day_labels(QPainter& painter, const QRectF& plot, const std::array<QString, CHART_DAYS>& labels,
                     double box_width, const QColor& colour) {
    // The count chart arrives here with no pen set after its dots, and text needs a pen to show.
    painter.setPen(colour);
    // Seven points have six gaps between them, so the plot width is divided by 6 and not by
    // CHART_DAYS.
    const double step = plot.width() / 6.0;
    for (int day = 0; day < CHART_DAYS; ++day) {
        const double x = plot.left() + step * day;
        painter.drawText(QRectF(x - box_width / 2.0, plot.bottom() + 8.0, box_width, 18.0), Qt::AlignCenter,
                         labels[day]);
    }
}

std::array<QString, CHART_DAYS> labels_of(const std::array<QDate, CHART_DAYS>& days) {
    std::array<QString, CHART_DAYS> labels;
    for (int day = 0; day < CHART_DAYS; ++day) labels[day] = days[day].toString(QStringLiteral("dd.MM"));
    return labels;
}

// Gives the position of the date in the week, or -1 when it lies outside. Both set_calls methods
// use the negative result to drop older calls and calls dated after today.
int day_index(const std::array<QDate, CHART_DAYS>& days, const QDate& date) {
    for (int day = 0; day < CHART_DAYS; ++day) {
        if (days[day] == date) return day;
    }
    return -1;
}

}  // namespace

std::array<QDate, CHART_DAYS> chart_days(const QDate& today) {
    std::array<QDate, CHART_DAYS> days;
    // The offset runs from -6 at index 0 to 0 at index 6, so the last slot is today.
    for (int day = 0; day < CHART_DAYS; ++day) days[day] = today.addDays(day - (CHART_DAYS - 1));
    return days;
}

QDate call_day(const CallDto& call) {
    // Adding the offset to the UTC instant gives the wall clock of the text's own zone: 22:30 UTC
    // with an offset of +3 hours becomes 01:30 and counts on the next day.
    const auto wall = call.created_at.utc + call.created_at.offset;
    // floor rounds towards the earlier day for instants before the epoch too, where a plain
    // duration cast would round towards zero.
    const std::chrono::year_month_day date{std::chrono::floor<std::chrono::days>(wall)};
    return QDate(static_cast<int>(date.year()), static_cast<int>(static_cast<unsigned>(date.month())),
                 static_cast<int>(static_cast<unsigned>(date.day())));
}

// --- CallActivityChart -----------------------------------------------------------------------------

CallActivityChart::CallActivityChart(QWidget* parent) : QWidget(parent) {
    setMinimumHeight(190);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void CallActivityChart::set_calls(const std::vector<CallDto>& calls) { set_calls(calls, QDate::currentDate()); }

void CallActivityChart::set_calls(const std::vector<CallDto>& calls, const QDate& today) {
    const auto days = chart_days(today);
    // Counts start again from zero, so every call replaces the whole week and does not add to the
    // previous list.
    counts_.fill(0);
    for (const CallDto& call : calls) {
        const int day = day_index(days, call_day(call));
        if (day >= 0) ++counts_[day];
    }
    labels_ = labels_of(days);
    update();
}

std::array<long long, 5> CallActivityChart::y_labels() const {
    const int maximum = std::max(1, *std::max_element(counts_.begin(), counts_.end()));
    std::array<long long, 5> labels{};
    for (int line = 0; line < 5; ++line) {
        // With a maximum of 10 the lines read 10, 8, 5, 2, 0, because 7.5 and 2.5 both go to the
        // even neighbour. Small maxima repeat labels: a maximum of 1 gives 1, 1, 0, 0, 0.
        labels[line] = static_cast<long long>(std::nearbyint(maximum * (4 - line) / 4.0));
    }
    return labels;
}

void CallActivityChart::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paint(painter, width(), height());
}

// Works on any painter and size, not just the widget's own, and save and restore leave the
// caller's pen, brush and font as they were.
void CallActivityChart::paint(QPainter& painter, int width, int height) const {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    // The margins are 42 on the left for the scale labels, 18 on the right, 18 on top and 34 below
    // for the dates. The lower bound of 10 keeps the plot from collapsing or turning negative in a
    // very small widget.
    const QRectF plot(42.0, 18.0, std::max(10, width - 60), std::max(10, height - 52));
    draw_grid(painter, plot, QColor("#252c37"), 1.0);

    // The floor of 1 avoids a division by zero in a week without calls, whose points then all lie
    // on the bottom line. y_labels applies the same floor, so labels and points share one scale.
    const int maximum = std::max(1, *std::max_element(counts_.begin(), counts_.end()));
    painter.setFont(small_font(*this));
    painter.setPen(QColor("#697386"));
    const auto scale_labels = y_labels();
    for (int line = 0; line < 5; ++line) {
        const double y = plot.top() + plot.height() * line / 4.0;
        painter.drawText(QRectF(0.0, y - 8.0, 34.0, 16.0), Qt::AlignRight | Qt::AlignVCenter,
                         QString::number(scale_labels[line]));
    }

    const double step = plot.width() / 6.0;
    std::array<QPointF, CHART_DAYS> points;
    for (int day = 0; day < CHART_DAYS; ++day) {
        points[day] = QPointF(plot.left() + step * day,
                              plot.bottom() - plot.height() * counts_[day] / static_cast<double>(maximum));
    }

    // The filled area starts and ends on the bottom line, under the first and last points. It is
    // painted before the line and the dots so that they stay on top of it.
    QPainterPath area(QPointF(points[0].x(), plot.bottom()));
    for (const QPointF& point : points) area.lineTo(point);
    area.lineTo(QPointF(points[CHART_DAYS - 1].x(), plot.bottom()));
    area.closeSubpath();
    painter.fillPath(area, QColor(47, 111, 237, 35));

    QPainterPath line(points[0]);
    for (int day = 1; day < CHART_DAYS; ++day) line.lineTo(points[day]);
    painter.setPen(QPen(QColor("#4f8cff"), 2.4));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(line);

    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor("#67a0ff"));
    for (const QPointF& point : points) painter.drawEllipse(point, 3.5, 3.5);

    painter.setBrush(Qt::NoBrush);
    draw_day_labels(painter, plot, labels_, 56.0, QColor("#7e899b"));
    painter.restore();
}

// --- MetricTrendChart ------------------------------------------------------------------------------

MetricTrendChart::MetricTrendChart(std::vector<std::string> keys, std::optional<double> maximum, QWidget* parent)
    : QWidget(parent), keys_(std::move(keys)), maximum_(maximum) {
    setMinimumHeight(190);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

// Sources form the outer loop, so a later key in an earlier source wins over the first key in a
// later source. A key whose value does not read as a number is passed over and the search goes on.
std::optional<double> MetricTrendChart::metric_value(const CallDto& call, const std::vector<std::string>& keys) {
    for (const Json* source : call_values::metric_sources(call, CHART_NESTED_SOURCES, false)) {
        for (const std::string& key : keys) {
            const auto found = source->find(key);
            if (found == source->end()) continue;
            if (const auto number = call_values::read_number(*found)) return number;
        }
    }
    return std::nullopt;
}

void MetricTrendChart::set_calls(const std::vector<CallDto>& calls) { set_calls(calls, QDate::currentDate()); }

void MetricTrendChart::set_calls(const std::vector<CallDto>& calls, const QDate& today) {
    const auto days = chart_days(today);
    std::array<double, CHART_DAYS> sums{};
    std::array<int, CHART_DAYS> counts{};
    for (const CallDto& call : calls) {
        const int day = day_index(days, call_day(call));
        if (day < 0) continue;
        // A call without a readable value adds to neither the sum nor the count, so it does not
        // pull the mean down: readings of 200 and 300 beside one call without a value give 250.
        if (const auto value = metric_value(call, keys_)) {
            sums[day] += *value;
            ++counts[day];
        }
    }
    for (int day = 0; day < CHART_DAYS; ++day) {
        // A day without readings stays empty, which differs from a mean of 0: paint skips the
        // first and draws a dot on the bottom line for the second.
        values_[day] = counts[day] ? std::optional<double>(sums[day] / counts[day]) : std::nullopt;
    }
    labels_ = labels_of(days);
    update();
}

double MetricTrendChart::scale_top() const {
    double top = 1.0;
    // A configured maximum of 0 counts as none, and the data then sets the scale.
    if (maximum_ && *maximum_ != 0.0) {
        top = *maximum_;
    } else {
        std::optional<double> largest;
        for (const auto& value : values_) {
            if (value && (!largest || *value > *largest)) largest = value;
        }
        // The extra fifth keeps the highest point below the top line: a largest mean of 250 gives
        // a top of 300.
        if (largest) top = 1.2 * *largest;
    }
    // The result is at least 1, so paint can divide by it even when there is no data.
    return std::max(top, 1.0);
}

void MetricTrendChart::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paint(painter, width(), height());
}

void MetricTrendChart::paint(QPainter& painter, int width, int height) const {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    const QRectF plot(42.0, 18.0, std::max(10, width - 56), std::max(10, height - 52));
    draw_grid(painter, plot, QColor("#27303c"), 1.0);

    const double top = scale_top();
    const double step = plot.width() / 6.0;
    std::vector<QPointF> points;
    for (int day = 0; day < CHART_DAYS; ++day) {
        if (!values_[day]) continue;
        // A mean above a configured maximum is drawn on the top line, and a negative one on the
        // bottom line.
        const double ratio = std::clamp(*values_[day] / top, 0.0, 1.0);
        // The x position comes from the day and not from the point's place in the list, so the
        // line runs straight across empty days while the remaining dots keep their dates.
        points.emplace_back(plot.left() + step * day, plot.bottom() - plot.height() * ratio);
    }
    if (!points.empty()) {
        const QPen pen(QColor("#22c77a"), 2.2);
        painter.setPen(pen);
        // One point makes no line, so a week with a single measured day shows just its dot.
        if (points.size() > 1) {
            QPainterPath line(points.front());
            for (std::size_t i = 1; i < points.size(); ++i) line.lineTo(points[i]);
            painter.setBrush(Qt::NoBrush);
            painter.drawPath(line);
        }
        painter.setBrush(QColor("#22c77a"));
        for (const QPointF& point : points) painter.drawEllipse(point, 3.2, 3.2);
    }

    painter.setBrush(Qt::NoBrush);
    painter.setFont(small_font(*this));
    draw_day_labels(painter, plot, labels_, 50.0, QColor("#7f8999"));
    painter.restore();
}

}  // namespace quorvel::desktop
