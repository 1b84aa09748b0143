#pragma once

// The page on which an operator or a company administrator places an outbound call with live
// translation, and on which every company account sees the calls the server lets it see. A placed
// call, or a row double-clicked, opens its call window (read-only in monitoring mode).

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/uuid.hpp"
#include "desktop/api/models.hpp"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;

namespace quorvel::desktop {

class BackendClient;
class CallWindow;

struct CallDialOption {
    Uuid sip_account_id;
    std::optional<std::string> provider_id;
    std::string name;
    std::string username;
    std::optional<std::string> outbound_caller_id;
    std::string status;
    std::string registration_state;
    bool is_registered = false;

    // Nothing for an item that is no object or has no account id that is a UUID.
    static std::optional<CallDialOption> from_item(const Json& item);
};

class CallsPage : public QWidget {
    Q_OBJECT

public:
    CallsPage(std::shared_ptr<BackendClient> backend_client, const Uuid& company_id, QWidget* parent = nullptr,
              bool allow_dial = true);
    ~CallsPage() override;

    void reload();

    // Registered first, then by name and by user name, both case-folded; stable.
    static std::vector<CallDialOption> sorted_options(std::vector<CallDialOption> options);
    static QString registration_label(const CallDialOption& option);
    static QString call_translation_mode(const CallDto& call);
    static QString format_datetime(const std::optional<DateTime>& moment);

    const std::vector<CallDialOption>& dial_options() const { return options_; }
    const std::vector<CallDto>& calls() const { return calls_; }
    // The open call windows by call id.
    std::vector<CallWindow*> call_windows() const;
    CallWindow* call_window(const Uuid& call_id) const;
    // Asks each open call window to close by its own rules; false when one stays.
    bool close_call_windows();

    QComboBox* account_list() const { return accounts_; }
    QLineEdit* number_field() const { return number_; }
    QComboBox* operator_language_list() const { return operator_language_; }
    QComboBox* customer_language_list() const { return customer_language_; }
    QComboBox* mode_list() const { return mode_; }
    QLabel* account_status() const { return account_status_; }
    QPushButton* call_button() const { return call_button_; }
    QPushButton* refresh_button() const { return refresh_button_; }
    QTableWidget* history() const { return table_; }
    QLabel* details() const { return details_; }

    // Dialling, as the call button and the number field's Return key do.
    void place_call();

private:
    void build();
    void load_accounts();
    void load_calls();
    void render_table();
    void write_row(int row, const CallDto& call);
    void update_account_status();
    void show_selected_call();
    void set_busy(bool busy);
    void show_backend_error(const QString& title, const BackendApiError& error);
    const CallDialOption* selected_option() const;
    void open_selected_call();
    void open_call_window(const CallDto& call, bool read_only);
    void on_call_window_updated(const CallDto& call);
    void on_call_window_destroyed(const Uuid& call_id);

    std::shared_ptr<BackendClient> client_;
    Uuid company_id_;
    bool allow_dial_ = true;
    std::vector<CallDialOption> options_;
    std::vector<CallDto> calls_;
    std::map<Uuid, QPointer<CallWindow>> windows_;

    QPushButton* refresh_button_ = nullptr;
    QComboBox* accounts_ = nullptr;
    QLineEdit* number_ = nullptr;
    QComboBox* operator_language_ = nullptr;
    QComboBox* customer_language_ = nullptr;
    QComboBox* mode_ = nullptr;
    QLabel* account_status_ = nullptr;
    QPushButton* call_button_ = nullptr;
    QTableWidget* table_ = nullptr;
    QLabel* details_ = nullptr;
};

}  // namespace quorvel::desktop
