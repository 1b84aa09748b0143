/*
 * Splits the work between a page that holds the connection to the server and a card that edits one
 * employee and has no client among its members. The page opens the card; edits come back through
 * get_update_data(), and a wish to archive comes back through the archive_requested() signal. The
 * page keeps companies and users both as lists and as maps, each holding its own copies, so a list
 * and its map have to be refilled together.
 */
#pragma once

// The employees of the platform (super administrator) or of the own company (company
// administrator): counters, filters, a sortable table, and the user card that edits or archives an
// employee. What a card lets a viewer change follows from the signed-in user.

#include <QtWidgets/QDialog>
#include <QtWidgets/QWidget>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "common/uuid.hpp"
#include "desktop/api/models.hpp"
#include "desktop/session/user_session.hpp"
#include "desktop/ui/cabinet_window.hpp"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;

namespace quorvel::desktop {

class BackendClient;

using RoleOptions = std::vector<std::pair<QString, PlatformUserRole>>;

// Keeps its own copy of the employee, so an open card does not depend on the page's containers,
// which a refresh may refill.
class EditPlatformUserDialog : public QDialog {
    Q_OBJECT

public:
    // `reason` is the line a read-only card shows under its description.
    EditPlatformUserDialog(const PlatformUserDto& user, const std::vector<CompanyDto>& companies,
                           const RoleOptions& role_options, bool company_locked, bool read_only,
                           const QString& reason = {}, QWidget* parent = nullptr);

    const PlatformUserDto& user() const { return user_; }
    // Returned by value, so the data stays usable after the card is gone.
    UpdatePlatformUserData get_update_data() const;

    QComboBox* company_input() const { return company_input_; }
    QLineEdit* name_input() const { return name_input_; }
    QLineEdit* email_input() const { return email_input_; }
    QComboBox* role_input() const { return role_input_; }
    QComboBox* status_input() const { return status_input_; }
    QLabel* reason_label() const { return reason_label_; }
    QPushButton* archive_button() const { return archive_button_; }  // null in a read-only card
    QPushButton* cancel_button() const { return cancel_button_; }
    QPushButton* save_button() const { return save_button_; }

signals:
    // Carries no argument: a receiver learns which employee is meant from user() of the card that
    // sent it.
    void archive_requested();

private:
    void validate_and_accept();

    PlatformUserDto user_;
    bool read_only_;
    int offered_companies_ = 0;
    QComboBox* company_input_ = nullptr;
    QLineEdit* name_input_ = nullptr;
    QLineEdit* email_input_ = nullptr;
    QComboBox* role_input_ = nullptr;
    QComboBox* status_input_ = nullptr;
    QLabel* reason_label_ = nullptr;
    QPushButton* archive_button_ = nullptr;
    QPushButton* cancel_button_ = nullptr;
    QPushButton* save_button_ = nullptr;
};

// QWidget has to stay the first base: moc expects the QObject side of a multiple inheritance
// there.
class UsersPage : public QWidget, public RefreshablePage {
    Q_OBJECT

public:
    // The page keeps backend_client by reference, so the client must outlive it; session is stored
    // by value.
    UsersPage(const BackendClient& backend_client, const UserSession& session, QWidget* parent = nullptr);
    void refresh() override;

    bool is_super_administrator() const { return is_super_admin_; }
    bool can_manage() const { return can_manage_; }

    QTableWidget* table() const { return table_; }
    QLineEdit* search_input() const { return search_input_; }
    QComboBox* company_filter() const { return company_filter_; }
    QComboBox* role_filter() const { return role_filter_; }
    QComboBox* status_filter() const { return status_filter_; }
    QCheckBox* hide_archived() const { return hide_archived_; }
    QLabel* total_label() const { return total_label_; }
    QLabel* status_label() const { return status_label_; }
    // These three getters index counters_ without a bounds check, so the vector must already hold
    // its labels, in the order active, suspended, archived, before one of them is called.
    QLabel* active_value() const { return counters_[0]; }
    QLabel* suspended_value() const { return counters_[1]; }
    QLabel* archived_value() const { return counters_[2]; }
    QPushButton* refresh_button() const { return refresh_button_; }
    QPushButton* reset_button() const { return reset_button_; }

    // Opens the card of the row's employee, as a double-click on it does.
    void open_row(int row);

private:
    void set_loading(bool loading);
    void rebuild_company_filter();
    void apply_filters();
    void reset_filters();
    void fill_table();
    QString company_name_of(const PlatformUserDto& user) const;
    void open_card(const PlatformUserDto& user);
    void save_card(const EditPlatformUserDialog& card);
    // Takes the card non-const, unlike save_card, which can read the form but not change the
    // dialog.
    void archive_from_card(EditPlatformUserDialog& card);
    void show_failure(const QString& title, const Error& error);

    const BackendClient& client_;
    UserSession session_;
    // Both rights start out false, so a viewer has none until they are set explicitly.
    bool is_super_admin_ = false;
    bool can_manage_ = false;
    std::optional<Uuid> own_company_;
    std::vector<CompanyDto> companies_;
    // Keyed by QString, so a Uuid must be turned into text before a lookup.
    std::map<QString, CompanyDto> companies_by_id_;
    std::vector<PlatformUserDto> users_;
    std::map<QString, PlatformUserDto> users_by_id_;
    // Copies rather than indexes into users_: a change there does not show up here until this list
    // is filled again.
    std::vector<PlatformUserDto> shown_;

    QLabel* total_label_ = nullptr;
    QLabel* status_label_ = nullptr;
    std::vector<QLabel*> counters_;  // active, suspended, archived
    QTableWidget* table_ = nullptr;
    QLineEdit* search_input_ = nullptr;
    QComboBox* company_filter_ = nullptr;
    QComboBox* role_filter_ = nullptr;
    QComboBox* status_filter_ = nullptr;
    QCheckBox* hide_archived_ = nullptr;
    QPushButton* refresh_button_ = nullptr;
    QPushButton* reset_button_ = nullptr;
};

}  // namespace quorvel::desktop
