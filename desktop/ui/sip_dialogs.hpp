#pragma once

// The forms of the SIP telephony page: a provider, an account and a new secret. They check what was
// typed and hand the values back; the page sends them. A secret lives only in its masked field, so
// it is gone with the form.

#include <QtWidgets/QDialog>
#include <optional>
#include <string>

#include "desktop/api/models.hpp"

class QCheckBox;
class QComboBox;
class QDialogButtonBox;
class QFormLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QVBoxLayout;

namespace quorvel::desktop {

struct SipProviderFormValues {
    std::string name;
    std::string host;
    long long port = 5060;
    SipTransport transport{};
    std::optional<SipTransport> registration_transport;
    std::optional<SipTransport> call_transport;
    std::optional<std::string> outbound_proxy;
    std::optional<std::string> realm;
    bool registration_required = true;
    std::optional<SipProviderStatus> status;  // only the edit form has one
};

struct SipAccountFormValues {
    std::string name;
    std::string username;
    std::optional<std::string> secret;  // exactly as typed; nothing when the field is empty
    std::optional<std::string> auth_username;
    std::optional<std::string> from_user;
    std::optional<std::string> outbound_caller_id;
    bool registration_enabled = true;
};

// The shape the three forms share: heading, description, rows, Cancel and Save.
class SipFormDialog : public QDialog {
    Q_OBJECT

public:
    QPushButton* save_button() const;
    QPushButton* cancel_button() const;
    QLabel* heading() const { return heading_; }
    QLabel* description() const { return description_; }

protected:
    SipFormDialog(const QString& title, const QString& description, int heading_px, int minimum_width,
                  QWidget* parent);
    QFormLayout* form() const { return form_; }
    // Shows the refusal and keeps the form open.
    void refuse(const char* title, const char* text);
    // Runs on Save; accepts when the values pass.
    virtual bool validate() = 0;

private:
    void try_accept();

    QLabel* heading_ = nullptr;
    QLabel* description_ = nullptr;
    QFormLayout* form_ = nullptr;
    QDialogButtonBox* buttons_ = nullptr;
};

class SipProviderFormDialog : public SipFormDialog {
    Q_OBJECT

public:
    SipProviderFormDialog(const QString& title, const QString& description,
                          const std::optional<SipProviderDto>& provider = std::nullopt, QWidget* parent = nullptr);

    SipProviderFormValues values() const;

    QLineEdit* name_field() const { return name_; }
    QLineEdit* host_field() const { return host_; }
    QSpinBox* port_field() const { return port_; }
    QComboBox* transport_list() const { return transport_; }
    QComboBox* registration_transport_list() const { return registration_transport_; }
    QComboBox* call_transport_list() const { return call_transport_; }
    QLineEdit* outbound_proxy_field() const { return outbound_proxy_; }
    QLineEdit* realm_field() const { return realm_; }
    QCheckBox* registration_required_box() const { return registration_required_; }
    QComboBox* status_list() const { return status_; }  // null in the add form

protected:
    bool validate() override;

private:
    QLineEdit* name_ = nullptr;
    QLineEdit* host_ = nullptr;
    QSpinBox* port_ = nullptr;
    QComboBox* transport_ = nullptr;
    QComboBox* registration_transport_ = nullptr;
    QComboBox* call_transport_ = nullptr;
    QLineEdit* outbound_proxy_ = nullptr;
    QLineEdit* realm_ = nullptr;
    QCheckBox* registration_required_ = nullptr;
    QComboBox* status_ = nullptr;
};

class CreateSipProviderDialog : public SipProviderFormDialog {
    Q_OBJECT
public:
    explicit CreateSipProviderDialog(QWidget* parent = nullptr);
};

class EditSipProviderDialog : public SipProviderFormDialog {
    Q_OBJECT
public:
    explicit EditSipProviderDialog(const SipProviderDto& provider, QWidget* parent = nullptr);
};

class SipAccountFormDialog : public SipFormDialog {
    Q_OBJECT

public:
    SipAccountFormDialog(const QString& title, const QString& description,
                         const std::optional<SipAccountDto>& account = std::nullopt, bool require_secret = false,
                         QWidget* parent = nullptr);

    SipAccountFormValues values() const;

    QLineEdit* name_field() const { return name_; }
    QLineEdit* username_field() const { return username_; }
    QLineEdit* secret_field() const { return secret_; }
    QLineEdit* auth_username_field() const { return auth_username_; }
    QLineEdit* from_user_field() const { return from_user_; }
    QLineEdit* outbound_caller_id_field() const { return outbound_caller_id_; }
    QCheckBox* registration_enabled_box() const { return registration_enabled_; }

protected:
    bool validate() override;

private:
    bool require_secret_ = false;
    QLineEdit* name_ = nullptr;
    QLineEdit* username_ = nullptr;
    QLineEdit* secret_ = nullptr;
    QLineEdit* auth_username_ = nullptr;
    QLineEdit* from_user_ = nullptr;
    QLineEdit* outbound_caller_id_ = nullptr;
    QCheckBox* registration_enabled_ = nullptr;
};

class CreateSipAccountDialog : public SipAccountFormDialog {
    Q_OBJECT
public:
    explicit CreateSipAccountDialog(QWidget* parent = nullptr);
};

class EditSipAccountDialog : public SipAccountFormDialog {
    Q_OBJECT
public:
    explicit EditSipAccountDialog(const SipAccountDto& account, QWidget* parent = nullptr);
};

class ChangeSipAccountSecretDialog : public SipFormDialog {
    Q_OBJECT

public:
    explicit ChangeSipAccountSecretDialog(const SipAccountDto& account, QWidget* parent = nullptr);

    std::string secret() const;  // exactly as typed
    QLineEdit* secret_field() const { return secret_; }

protected:
    bool validate() override;

private:
    QLineEdit* secret_ = nullptr;
};

// Sets a list to the first entry whose value equals `value`, else to the first whose value reads the
// same as text; with no match the list keeps its first entry. An invalid `value` stands for none.
void select_list_value(QComboBox* list, const QVariant& value);

}  // namespace quorvel::desktop
