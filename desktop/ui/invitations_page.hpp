/*
 * Declares the invitation dialog and the page that opens it. The dialog turns its inputs into one
 * CreateInvitationData value, tied to the company it was created for, and makes no request itself;
 * the page owns the loaded records and does all the talking to the client. The accessors hand out
 * the live widgets, so outside code can fill the inputs and press the buttons as a user would.
 */
#pragma once

// The company administrator's invitations: counts per status, the list, inviting a new employee
// (the registration address goes to the clipboard as well as into the e-mail) and cancelling an
// invitation that is still pending.

#include <QtWidgets/QDialog>
#include <QtWidgets/QWidget>
#include <map>
#include <optional>
#include <vector>

#include "common/uuid.hpp"
#include "desktop/api/invitation_models.hpp"
#include "desktop/ui/cabinet_window.hpp"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTableWidget;

namespace quorvel::desktop {

class InvitationClient;

class CreateInvitationDialog : public QDialog {
    Q_OBJECT

public:
    explicit CreateInvitationDialog(const Uuid& company_id, QWidget* parent = nullptr);
    // Meaningful once the dialog was accepted; it reads the widgets, so the dialog must still
    // exist.
    CreateInvitationData get_data() const;

    QLineEdit* email_input() const { return email_input_; }
    QComboBox* role_input() const { return role_input_; }
    QSpinBox* lifetime_input() const { return lifetime_input_; }
    QPushButton* send_button() const { return send_button_; }
    QPushButton* cancel_button() const { return cancel_button_; }

private:
    void validate_and_accept();

    Uuid company_id_;
    // The inputs and buttons belong to the dialog through Qt's parent ownership; these pointers
    // must not be deleted.
    QLineEdit* email_input_ = nullptr;
    QComboBox* role_input_ = nullptr;
    QSpinBox* lifetime_input_ = nullptr;
    QPushButton* send_button_ = nullptr;
    QPushButton* cancel_button_ = nullptr;
};

class InvitationsPage : public QWidget, public RefreshablePage {
    Q_OBJECT

public:
    InvitationsPage(const InvitationClient& invitation_client, const Uuid& company_id, QWidget* parent = nullptr);
    void refresh() override;
    void invite();
    void cancel_selected();

    QTableWidget* table() const { return table_; }
    QLabel* total_label() const { return total_label_; }
    QLabel* status_label() const { return status_label_; }
    // Pending, accepted, cancelled, expired.
    QLabel* count_value(InvitationStatus status) const { return counts_[static_cast<int>(status)]; }
    QPushButton* refresh_button() const { return refresh_button_; }
    QPushButton* invite_button() const { return invite_button_; }
    QPushButton* cancel_button() const { return cancel_button_; }

private:
    void set_loading(bool loading);
    void fill_table();
    std::optional<InvitationDto> selected() const;
    void update_cancel_button();

    // Held by reference, so the client must outlive the page.
    const InvitationClient& client_;
    Uuid company_id_;
    std::vector<InvitationDto> invitations_;
    // The same records as invitations_, by id text. Both are replaced together in refresh(), so a
    // change to one must be made to the other.
    std::map<QString, InvitationDto> by_id_;

    QLabel* total_label_ = nullptr;
    QLabel* status_label_ = nullptr;
    std::vector<QLabel*> counts_;  // pending, accepted, cancelled, expired
    QTableWidget* table_ = nullptr;
    QPushButton* refresh_button_ = nullptr;
    QPushButton* invite_button_ = nullptr;
    QPushButton* cancel_button_ = nullptr;
};

}  // namespace quorvel::desktop
