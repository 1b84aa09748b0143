/*
 * Declares a page widget bound at construction to one company id and one REST client. refresh()
 * overrides the entry point of RefreshablePage, while save() is public beside it, so both can be
 * called from outside as well as from the page's buttons. The accessors hand out the page's own
 * widgets and the last loaded company, and pass no ownership to the caller.
 */
#pragma once

// The company administrator's own company: name, legal name and e-mail can be changed; status, plan
// label, id and times are shown. A save always sends the plan label and status last loaded.

#include <QtWidgets/QWidget>
#include <optional>

#include "common/uuid.hpp"
#include "desktop/api/models.hpp"
#include "desktop/ui/cabinet_window.hpp"

class QLabel;
class QLineEdit;
class QPushButton;

namespace quorvel::desktop {

class BackendClient;

class CompanyProfilePage : public QWidget, public RefreshablePage {
    Q_OBJECT

public:
    CompanyProfilePage(const BackendClient& backend_client, const Uuid& company_id, QWidget* parent = nullptr);
    void refresh() override;
    void save();

    // Returns a reference to the member itself: it must not be kept beyond the page's life.
    const std::optional<CompanyDto>& loaded_company() const { return loaded_; }
    QLineEdit* name_input() const { return name_input_; }
    QLineEdit* legal_name_input() const { return legal_name_input_; }
    QLineEdit* email_input() const { return email_input_; }
    QLabel* status_value() const { return status_value_; }
    QLabel* license_value() const { return license_value_; }
    QLabel* company_id_value() const { return company_id_value_; }
    QLabel* created_value() const { return created_value_; }
    QLabel* updated_value() const { return updated_value_; }
    QLabel* message_label() const { return message_label_; }
    QPushButton* refresh_button() const { return refresh_button_; }
    QPushButton* save_button() const { return save_button_; }

private:
    void set_busy(bool busy);
    void display(const CompanyDto& company);

    // A reference, not a copy: the client has to outlive the page.
    const BackendClient& client_;
    Uuid company_id_;
    // Starts out empty, so callers of loaded_company() must test it before reading a field.
    std::optional<CompanyDto> loaded_;
    QLineEdit* name_input_ = nullptr;
    QLineEdit* legal_name_input_ = nullptr;
    QLineEdit* email_input_ = nullptr;
    QLabel* status_value_ = nullptr;
    QLabel* license_value_ = nullptr;
    QLabel* company_id_value_ = nullptr;
    QLabel* created_value_ = nullptr;
    QLabel* updated_value_ = nullptr;
    QLabel* message_label_ = nullptr;
    QPushButton* refresh_button_ = nullptr;
    QPushButton* save_button_ = nullptr;
};

}  // namespace quorvel::desktop
