#pragma once

// Two small seven-day charts of the company dashboard, painted by hand: the number of calls per day
// and the daily mean of one call metric. The days are the local dates up to today; a call counts on
// the date of its creation time in the zone its text carried (the server sends UTC), without a
// conversion to local time.

#include <QtCore/QDate>
#include <QtWidgets/QWidget>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "desktop/api/models.hpp"

class QPainter;

namespace quorvel::desktop {

inline constexpr int CHART_DAYS = 7;

// The seven dates ending with `today`, oldest first, and their "dd.MM" labels.
std::array<QDate, CHART_DAYS> chart_days(const QDate& today);

// The date a call counts on: its creation time's calendar date in the zone the text carried.
QDate call_day(const CallDto& call);

class CallActivityChart : public QWidget {
    Q_OBJECT

public:
    explicit CallActivityChart(QWidget* parent = nullptr);

    // Today is the local clock's date.
    void set_calls(const std::vector<CallDto>& calls);
    void set_calls(const std::vector<CallDto>& calls, const QDate& today);

    const std::array<int, CHART_DAYS>& counts() const { return counts_; }
    const std::array<QString, CHART_DAYS>& labels() const { return labels_; }
    // The scale's labels from the top line down: the largest count (at least 1) times 4/4 ... 0/4,
    // rounded with halves to the even neighbour.
    std::array<long long, 5> y_labels() const;

    // The whole picture at the given size, as the paint event draws it.
    void paint(QPainter& painter, int width, int height) const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::array<int, CHART_DAYS> counts_{};
    std::array<QString, CHART_DAYS> labels_{};
};

class MetricTrendChart : public QWidget {
    Q_OBJECT

public:
    // `keys` are tried in order in every source; `maximum` fixes the scale's top (none: the data's).
    explicit MetricTrendChart(std::vector<std::string> keys, std::optional<double> maximum = std::nullopt,
                              QWidget* parent = nullptr);

    void set_calls(const std::vector<CallDto>& calls);
    void set_calls(const std::vector<CallDto>& calls, const QDate& today);

    // The call's value: the first key in the first source that reads as a number.
    static std::optional<double> metric_value(const CallDto& call, const std::vector<std::string>& keys);

    const std::vector<std::string>& keys() const { return keys_; }
    std::optional<double> maximum() const { return maximum_; }
    const std::array<std::optional<double>, CHART_DAYS>& values() const { return values_; }
    const std::array<QString, CHART_DAYS>& labels() const { return labels_; }
    // The value drawn at the top line.
    double scale_top() const;

    void paint(QPainter& painter, int width, int height) const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::vector<std::string> keys_;
    std::optional<double> maximum_;
    std::array<std::optional<double>, CHART_DAYS> values_{};
    std::array<QString, CHART_DAYS> labels_{};
};

}  // namespace quorvel::desktop
