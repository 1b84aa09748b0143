#pragma once

// The first page of the company administrator's and the supervisor's windows: the calls the server
// lets the account see, as six cards, three seven-day charts and a filterable table whose rows open
// the call's details. It loads when built and then only by its refresh button; it changes nothing.

#include <QtGui/QColor>
#include <QtWidgets/QWidget>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/uuid.hpp"
#include "desktop/api/models.hpp"

class QComboBox;
class QLabel;
class QPushButton;
class QTableWidget;
class QTableWidgetItem;

namespace quorvel::desktop {

class BackendClient;
class CallActivityChart;
class CallDetailsWindow;
class MetricTrendChart;

class CompanyDashboardPage : public QWidget {
    Q_OBJECT

public:
    // The filter entry "Active": a value no state has.
    static constexpr const char* ACTIVE_FILTER = "__active__";
    static const std::vector<std::string>& TABLE_LATENCY_KEYS();
    static const std::vector<std::string>& TABLE_QUALITY_KEYS();
    static const std::vector<std::string>& CHART_LATENCY_KEYS();
    static const std::vector<std::string>& CHART_QUALITY_KEYS();

    CompanyDashboardPage(std::shared_ptr<BackendClient> backend_client, const Uuid& company_id,
                         const std::string& cabinet_name, QWidget* parent = nullptr);
    ~CompanyDashboardPage() override;

    void reload();

    // The value under the first of `keys` in the metadata, its nested metric objects, then telephony.
    static std::optional<Json> metric_value(const CallDto& call, const std::vector<std::string>& keys);
    static QString remote_number(const CallDto& call);
    static QString language_pair(const CallDto& call);
    // Trimmed and case-folded.
    static std::string state_of(const CallDto& call);
    static QString format_duration(std::optional<double> seconds);
    static QString format_metric(const std::optional<Json>& value, const QString& suffix);
    static QString format_quality(const std::optional<Json>& value);
    // The cell's text colour; nothing keeps the table's own.
    static std::optional<QColor> latency_colour(const std::optional<Json>& value);
    static std::optional<QColor> quality_colour(const std::optional<Json>& value);
    static QColor state_colour(const std::string& state);
    // The placing accounts among the calls: telephony's "operator_account_id", or for a call without
    // one its user id and the metadata's operator.
    static long long count_operators(const std::vector<CallDto>& calls);

    const std::vector<CallDto>& calls() const { return calls_; }
    const std::vector<CallDto>& visible_calls() const { return visible_calls_; }
    const std::vector<CallDetailsWindow*>& details_windows() const { return details_windows_; }

    const Uuid& company_id() const { return company_id_; }
    QLabel* eyebrow() const { return eyebrow_; }
    QLabel* update_line() const { return update_line_; }
    QPushButton* refresh_button() const { return refresh_; }
    QComboBox* state_filter() const { return filter_; }
    QTableWidget* table() const { return table_; }
    // "Total Calls", "Active Now", "Completed", "Avg. Duration", "Failed", "Operators".
    QLabel* card_value(int index) const { return card_values_[index]; }
    CallActivityChart* activity_chart() const { return activity_chart_; }
    MetricTrendChart* latency_chart() const { return latency_chart_; }
    MetricTrendChart* quality_chart() const { return quality_chart_; }

    void open_call_details(int row, int column);

private:
    void build();
    void set_busy(bool busy);
    void update_statistics();
    void apply_filter();
    void render_table();

    std::shared_ptr<BackendClient> client_;
    Uuid company_id_;
    std::string cabinet_name_;
    std::vector<CallDto> calls_;
    std::vector<CallDto> visible_calls_;
    std::vector<CallDetailsWindow*> details_windows_;

    QLabel* eyebrow_ = nullptr;
    QLabel* update_line_ = nullptr;
    QPushButton* refresh_ = nullptr;
    QComboBox* filter_ = nullptr;
    QTableWidget* table_ = nullptr;
    QLabel* card_values_[6] = {};
    CallActivityChart* activity_chart_ = nullptr;
    MetricTrendChart* latency_chart_ = nullptr;
    MetricTrendChart* quality_chart_ = nullptr;
};

}  // namespace quorvel::desktop
