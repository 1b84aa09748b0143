/*
 * Declares the page and the dialogs it opens; their shared base builds and checks the form, and
 * the two derived classes just preset it. Companies go from the server's list into all_, through
 * the filters into visible_ and on to the table. A dialog hands its values back as create or
 * update data, which the page then sends. The accessors give out plain pointers to widgets owned
 * by Qt's parent tree.
 */
#pragma once

// The super administrator's page of every tenant company: counters by status, local filters, a
// sortable table, and the dialogs that create, edit and archive a company.

#include <QtWidgets/QDialog>
#include <QtWidgets/QWidget>
#include <map>
#include <vector>

#include "desktop/api/models.hpp"
#include "desktop/ui/cabinet_window.hpp"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;
class QVBoxLayout;

namespace quorvel::desktop {

class BackendClient;

// The form shared by creating and editing a company.
class CompanyFormDialog : public QDialog {
    Q_OBJECT

public:
    CompanyFormDialog(const QString& title, const QString& description, QWidget* parent = nullptr);

    void set_company(const CompanyDto& company);
    // Both getters read the fields as they stand and check nothing, so they are for use after the
    // dialog was accepted.
    CreateCompanyData get_create_data() const;
    UpdateCompanyData get_update_data() const;
    // Also sets the status to Active, so a hidden field cannot keep another choice.
    void hide_status_field();
    // Puts a widget into the dialog's column just above its buttons.
    void insert_above_buttons(QWidget* widget);

    QLineEdit* name_input() const { return name_input_; }
    QLineEdit* legal_name_input() const { return legal_name_input_; }
    QLineEdit* email_input() const { return email_input_; }
    QComboBox* license_input() const { return license_input_; }
    QComboBox* status_input() const { return status_input_; }
    QPushButton* save_button() const { return save_button_; }
    QPushButton* cancel_button() const { return cancel_button_; }

private:
    // Accepts the dialog only when every check passes; otherwise it warns and leaves the dialog
    // open.
    void validate_and_accept();

    QVBoxLayout* column_ = nullptr;
    QLineEdit* name_input_ = nullptr;
    QLineEdit* legal_name_input_ = nullptr;
    QLineEdit* email_input_ = nullptr;
    QComboBox* license_input_ = nullptr;
    QComboBox* status_input_ = nullptr;
    QLabel* status_label_ = nullptr;
    QPushButton* save_button_ = nullptr;
    QPushButton* cancel_button_ = nullptr;
};

class CreateCompanyDialog : public CompanyFormDialog {
    Q_OBJECT

public:
    explicit CreateCompanyDialog(QWidget* parent = nullptr);
};

class EditCompanyDialog : public CompanyFormDialog {
    Q_OBJECT

public:
    explicit EditCompanyDialog(const CompanyDto& company, QWidget* parent = nullptr);
    // The company as it was given at opening, not the values now in the form.
    const CompanyDto& company() const { return company_; }

private:
    CompanyDto company_;
};

class CompaniesPage : public QWidget, public RefreshablePage {
    Q_OBJECT

public:
    // These numbers are also the positions of the header titles in the constructor and of the
    // cells in fill_table, so all three change together.
    static constexpr int COLUMN_NAME = 0;
    static constexpr int COLUMN_EMAIL = 1;
    static constexpr int COLUMN_LICENSE = 2;
    static constexpr int COLUMN_STATUS = 3;
    static constexpr int COLUMN_CREATED = 4;

    explicit CompaniesPage(const BackendClient& backend_client, QWidget* parent = nullptr);
    void refresh() override;

    QTableWidget* table() const { return table_; }
    QLineEdit* search_input() const { return search_input_; }
    QComboBox* status_filter() const { return status_filter_; }
    QComboBox* license_filter() const { return license_filter_; }
    QCheckBox* hide_archived() const { return hide_archived_; }
    QLabel* total_label() const { return total_label_; }
    QLabel* status_label() const { return status_label_; }
    // The index is the status's place in counters_, which the constructor fills; the list must
    // hold three labels before this and the next two are called.
    QLabel* active_value() const { return counters_[0]; }
    QLabel* suspended_value() const { return counters_[1]; }
    QLabel* archived_value() const { return counters_[2]; }
    QPushButton* refresh_button() const { return refresh_button_; }
    QPushButton* create_button() const { return create_button_; }
    QPushButton* reset_button() const { return reset_button_; }

    // Opens the company of the row, as a double-click on it does.
    void open_row(int row);

private:
    void apply_filters();
    void reset_filters();
    void fill_table();
    void create_company();
    void edit_company(const CompanyDto& company);
    void archive_company(const CompanyDto& company, EditCompanyDialog& dialog);

    // A reference that the page does not own, so the client has to outlive the page.
    const BackendClient& client_;
    // The last loaded list, unfiltered; the status counters go by this one.
    std::vector<CompanyDto> all_;
    // Copies of the companies that pass the filters, in the order of all_, which is not the order
    // of the rows once the table sorts.
    std::vector<CompanyDto> visible_;
    // Keyed by the id as text. It is rebuilt together with all_, or opening a row would bring up
    // outdated data.
    std::map<QString, CompanyDto> by_id_;

    QLabel* total_label_ = nullptr;
    QLabel* status_label_ = nullptr;
    std::vector<QLabel*> counters_;  // active, suspended, archived
    QTableWidget* table_ = nullptr;
    QLineEdit* search_input_ = nullptr;
    QComboBox* status_filter_ = nullptr;
    QComboBox* license_filter_ = nullptr;
    QCheckBox* hide_archived_ = nullptr;
    QPushButton* refresh_button_ = nullptr;
    QPushButton* create_button_ = nullptr;
    QPushButton* reset_button_ = nullptr;
};

}  // namespace quorvel::desktop
