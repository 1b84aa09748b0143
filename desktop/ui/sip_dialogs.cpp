/*
 * Builds the modal forms for SIP providers, SIP accounts and an account's new password, and turns
 * their fields into plain value structs. The shared base lays out heading, form and buttons, and
 * its Save button closes the dialog only when the concrete form's validate() agrees. A form that
 * edits an existing record is filled from it in the constructor; one that creates a record starts
 * with defaults. The caller reads values() or secret() after the dialog was accepted, as these
 * getters do not repeat the checks of validate(). Nothing here sends or stores the data.
 */
#include "desktop/ui/sip_dialogs.hpp"

#include <QtWidgets/QCheckBox>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QDialogButtonBox>
#include <QtWidgets/QFormLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QSpinBox>
#include <QtWidgets/QVBoxLayout>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "desktop/ui/message_box_service.hpp"

namespace quorvel::desktop {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

std::string trimmed(const QLineEdit* field) { return field->text().trimmed().toStdString(); }

// Blank input means "not given": a field holding only spaces yields nullopt, while " example.com "
// yields "example.com".
std::optional<std::string> trimmed_or_none(const QLineEdit* field) {
    std::string value = trimmed(field);
    if (value.empty()) return std::nullopt;
    return value;
}

QLineEdit* text_field(const QString& placeholder, QWidget* parent) {
    auto* field = new QLineEdit(parent);
    field->setObjectName("loginInput");
    field->setPlaceholderText(placeholder);
    return field;
}

// Password mode hides the characters on screen only; text() still returns what was typed.
QLineEdit* masked_field(const QString& placeholder, QWidget* parent) {
    QLineEdit* field = text_field(placeholder, parent);
    field->setEchoMode(QLineEdit::Password);
    return field;
}

// The order here is the order in the lists, and the first entry is what a list without a default
// item starts on. The labels are for display only; the stored item data comes from enum_value, so
// a label can be reworded without changing what is read back.
const std::pair<SipTransport, const char*> TRANSPORTS[] = {{SipTransport::UDP, "UDP"},
                                                          {SipTransport::TCP, "TCP"},
                                                          {SipTransport::TLS, "TLS"},
                                                          {SipTransport::WS, "WebSocket"},
                                                          {SipTransport::WSS, "Secure WebSocket"}};

// The default item carries an invalid QVariant as its data, which read_transport turns into
// nullopt. It is added first, so a new form starts on it.
QComboBox* make_transport_list(bool with_default, QWidget* parent) {
    auto* list = new QComboBox(parent);
    if (with_default) list->addItem(QStringLiteral("Use default transport"), QVariant());
    for (const auto& [transport, label] : TRANSPORTS) list->addItem(label, q(std::string(enum_value(transport))));
    return list;
}

// An unset transport gives the same invalid QVariant that the default item holds, so
// select_list_value finds that item for it.
QVariant value_of(const std::optional<SipTransport>& transport) {
    if (!transport) return QVariant();
    return q(std::string(enum_value(*transport)));
}

// Reads the item's data, not its label. With `optional` false the result always holds a value or
// the call throws, and values() relies on this when it dereferences the default transport.
std::optional<SipTransport> read_transport(const QComboBox* list, bool optional) {
    const QVariant data = list->currentData();
    if (!data.isValid() || data.toString().isEmpty()) {
        // Empty data counts as "use the default" only when an item is really selected. A list with
        // no selection has index -1 and is refused even where the transport is optional.
        if (optional && list->currentIndex() >= 0) return std::nullopt;
        throw ValueError("SIP transport is not selected.");
    }
    try {
        return enum_from_value<SipTransport>(data.toString().toStdString());
    } catch (const ValueError&) {
        // Data that names no transport gets the same text as a missing choice, so the caller has a
        // single message to show.
        throw ValueError("SIP transport is not selected.");
    }
}

// Lengths are counted in characters rather than UTF-8 bytes: the Cyrillic "АТ" takes 4 bytes but
// counts as 2, which just meets the minimum for a name.
long long code_points(const std::string& value) { return static_cast<long long>(text::to_code_points(value).size()); }

}  // namespace

// Selects the item whose data matches, trying an exact comparison over the whole list before a
// looser one. An exact match further down therefore wins over an earlier item that merely reads
// the same.
void select_list_value(QComboBox* list, const QVariant& value) {
    for (int i = 0; i < list->count(); ++i) {
        if (list->itemData(i) == value) {
            list->setCurrentIndex(i);
            return;
        }
    }
    // Comparing as text lets a value and an item's data match although their types differ.
    for (int i = 0; i < list->count(); ++i) {
        if (list->itemData(i).toString() == value.toString()) {
            list->setCurrentIndex(i);
            return;
        }
    }
    // A value the list does not know selects the first item, so the form shows a definite choice
    // instead of keeping an unrelated earlier one. An empty list is left alone.
    if (list->count() > 0) list->setCurrentIndex(0);
}

// ---- the shared shape ----

SipFormDialog::SipFormDialog(const QString& title, const QString& description, int heading_px, int minimum_width,
                             QWidget* parent)
    : QDialog(parent) {
    setWindowTitle(title);
    setModal(true);
    setMinimumWidth(minimum_width);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(28, 24, 28, 24);
    layout->setSpacing(16);
    heading_ = new QLabel(title, this);
    heading_->setStyleSheet(QStringLiteral("font-size: %1px; font-weight: 700;").arg(heading_px));
    description_ = new QLabel(description, this);
    description_->setWordWrap(true);
    description_->setStyleSheet(QStringLiteral("color: #9ca3af;"));
    // Left empty here: the derived constructors add their rows through form() once this one has
    // finished. It has no parent until addLayout below hands it to the dialog's layout.
    form_ = new QFormLayout;
    buttons_ = new QDialogButtonBox(QDialogButtonBox::Cancel | QDialogButtonBox::Save, this);
    // The theme orders this box Cancel then Save, as every other form of the program is.
    buttons_->setObjectName("formButtons");
    buttons_->button(QDialogButtonBox::Save)->setObjectName("primaryButton");
    buttons_->button(QDialogButtonBox::Cancel)->setObjectName("secondaryButton");
    // Save goes through try_accept rather than straight to accept, so a refused form stays open
    // with its input intact. Cancel skips the checks.
    connect(buttons_, &QDialogButtonBox::accepted, this, &SipFormDialog::try_accept);
    connect(buttons_, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(heading_);
    layout->addWidget(description_);
    layout->addLayout(form_);
    layout->addWidget(buttons_);
}

QPushButton* SipFormDialog::save_button() const { return buttons_->button(QDialogButtonBox::Save); }
QPushButton* SipFormDialog::cancel_button() const { return buttons_->button(QDialogButtonBox::Cancel); }

// Shows why the input was refused, and leaves the dialog open. It does not stop the caller, so
// each check in validate() returns false right after it. The texts are UTF-8 literals, hence
// fromUtf8.
void SipFormDialog::refuse(const char* title, const char* text) {
    message_boxes().show(MessageKind::warning, this, QString::fromUtf8(title), QString::fromUtf8(text));
}

// The concrete form's validate() has already told the user what is wrong when it returns false, so
// nothing more is shown here.
void SipFormDialog::try_accept() {
    if (validate()) accept();
}

// ---- provider ----

SipProviderFormDialog::SipProviderFormDialog(const QString& title, const QString& description,
                                             const std::optional<SipProviderDto>& provider, QWidget* parent)
    : SipFormDialog(title, description, 26, 560, parent) {
    form()->setVerticalSpacing(12);
    name_ = text_field(QStringLiteral("Main PBX"), this);
    host_ = text_field(QStringLiteral("sip.example.com"), this);
    port_ = new QSpinBox(this);
    // The range must be set before the value: a spin box clamps to its current range, whose upper
    // end is 99 by default, so 5060 would become 99.
    port_->setRange(1, 65535);
    port_->setValue(5060);
    // The default transport must be chosen, so its list has no "use default" item. The
    // registration and call transports may be left to it, so theirs do.
    transport_ = make_transport_list(false, this);
    registration_transport_ = make_transport_list(true, this);
    call_transport_ = make_transport_list(true, this);
    outbound_proxy_ = text_field(QStringLiteral("proxy.example.com:5060"), this);
    realm_ = text_field(QStringLiteral("example.com"), this);
    registration_required_ = new QCheckBox(QStringLiteral("Провайдер требует регистрацию"), this);
    registration_required_->setChecked(true);

    form()->addRow(QStringLiteral("Name"), name_);
    form()->addRow(QStringLiteral("Host"), host_);
    form()->addRow(QStringLiteral("Port"), port_);
    form()->addRow(QStringLiteral("Default transport"), transport_);
    form()->addRow(QStringLiteral("Registration transport"), registration_transport_);
    form()->addRow(QStringLiteral("Call transport"), call_transport_);
    form()->addRow(QStringLiteral("Outbound proxy"), outbound_proxy_);
    form()->addRow(QStringLiteral("Realm"), realm_);
    form()->addRow(registration_required_);

    // The status row exists only for a provider being edited. For a new one status_ stays null,
    // and values() uses that to tell the two cases apart.
    if (provider) {
        status_ = new QComboBox(this);
        status_->addItem(QStringLiteral("Active"), QStringLiteral("active"));
        status_->addItem(QStringLiteral("Suspended"), QStringLiteral("suspended"));
        status_->addItem(QStringLiteral("Archived"), QStringLiteral("archived"));
        form()->addRow(QStringLiteral("Status"), status_);

        name_->setText(q(provider->name));
        host_->setText(q(provider->host));
        // The spin box keeps the value within 1 to 65535, so a stored port of 0 would be shown as
        // 1.
        port_->setValue(static_cast<int>(provider->port));
        // An absent proxy or realm becomes an empty field, and trimmed_or_none turns that back
        // into nullopt. Saving without a change therefore does not replace "none" with an empty
        // string.
        outbound_proxy_->setText(q(provider->outbound_proxy.value_or("")));
        realm_->setText(q(provider->realm.value_or("")));
        registration_required_->setChecked(provider->registration_required);
        select_list_value(transport_, value_of(provider->transport));
        select_list_value(registration_transport_, value_of(provider->registration_transport));
        select_list_value(call_transport_, value_of(provider->call_transport));
        // The item data above has to be spelled as enum_value spells the status; otherwise this
        // would fall back to "Active".
        select_list_value(status_, q(std::string(enum_value(provider->status))));
    }
}

// Meant to be called once the dialog was accepted. It applies no length or host rules of its own,
// but throws ValueError when a list has no usable selection.
SipProviderFormValues SipProviderFormDialog::values() const {
    SipProviderFormValues values;
    values.name = trimmed(name_);
    // The host is stored in lower case, as host names do not depend on case: " SIP.Example.com "
    // becomes "sip.example.com".
    values.host = host_->text().trimmed().toLower().toStdString();
    values.port = port_->value();
    // Dereferenced without a test, because read_transport with `optional` false throws rather than
    // return nullopt.
    values.transport = *read_transport(transport_, false);
    values.registration_transport = read_transport(registration_transport_, true);
    values.call_transport = read_transport(call_transport_, true);
    values.outbound_proxy = trimmed_or_none(outbound_proxy_);
    values.realm = trimmed_or_none(realm_);
    values.registration_required = registration_required_->isChecked();
    // Without a status row the field keeps whatever SipProviderFormValues starts with. An unknown
    // status gets a text that fits this form in place of the enum's own error.
    if (status_) {
        try {
            values.status = enum_from_value<SipProviderStatus>(status_->currentData().toString().toStdString());
        } catch (const ValueError&) {
            throw ValueError("SIP provider status is not selected.");
        }
    }
    return values;
}

// Stops at the first problem, so the user sees one message at a time, in the order of the fields.
// It trims as values() does, so the text that is checked is the text that is handed over.
bool SipProviderFormDialog::validate() {
    const char* title = "Invalid SIP provider";
    const std::string name = trimmed(name_);
    const std::string host = host_->text().trimmed().toStdString();
    if (code_points(name) < 2) {
        refuse(title, "Название должно содержать минимум 2 символа.");
        return false;
    }
    // Exactly 120 characters still pass; 121 are refused.
    if (code_points(name) > 120) {
        refuse(title, "Название не может быть длиннее 120 символов.");
        return false;
    }
    if (host.empty()) {
        refuse(title, "Введите адрес SIP-сервера.");
        return false;
    }
    if (host.find("://") != std::string::npos || host.find('/') != std::string::npos) {
        refuse(title, "Host должен быть доменом или IP без схемы и пути.");
        return false;
    }
    return true;
}

// Passing nullopt leaves out the status row and keeps the defaults: port 5060, the first transport
// and registration required.
CreateSipProviderDialog::CreateSipProviderDialog(QWidget* parent)
    : SipProviderFormDialog(QStringLiteral("Add SIP Provider"),
                            QStringLiteral("Подключение внешнего SIP-провайдера или корпоративной АТС."), std::nullopt,
                            parent) {}

EditSipProviderDialog::EditSipProviderDialog(const SipProviderDto& provider, QWidget* parent)
    : SipProviderFormDialog(QStringLiteral("SIP Provider Details"),
                            QStringLiteral("Изменение адреса, транспорта, регистрации и состояния."), provider,
                            parent) {}

// ---- account ----

SipAccountFormDialog::SipAccountFormDialog(const QString& title, const QString& description,
                                           const std::optional<SipAccountDto>& account, bool require_secret,
                                           QWidget* parent)
    : SipFormDialog(title, description, 26, 580, parent), require_secret_(require_secret) {
    form()->setVerticalSpacing(12);
    name_ = text_field(QStringLiteral("Sales Account"), this);
    username_ = text_field(QStringLiteral("1001"), this);
    // `require_secret` changes the placeholder, the row's label and the check in validate(), so
    // the form says itself whether an empty password is allowed.
    secret_ = masked_field(require_secret ? QStringLiteral("SIP password")
                                          : QStringLiteral("Оставьте пустым, чтобы не менять пароль"),
                           this);
    auth_username_ = text_field(QStringLiteral("1001"), this);
    from_user_ = text_field(QStringLiteral("1001"), this);
    outbound_caller_id_ = text_field(QStringLiteral("+15550100100"), this);
    registration_enabled_ = new QCheckBox(QStringLiteral("Регистрация SIP-аккаунта включена"), this);
    registration_enabled_->setChecked(true);

    form()->addRow(QStringLiteral("Name"), name_);
    form()->addRow(QStringLiteral("Username"), username_);
    form()->addRow(require_secret ? QStringLiteral("Secret") : QStringLiteral("New secret"), secret_);
    form()->addRow(QStringLiteral("Auth username"), auth_username_);
    form()->addRow(QStringLiteral("From user"), from_user_);
    form()->addRow(QStringLiteral("Outbound caller ID"), outbound_caller_id_);
    form()->addRow(registration_enabled_);

    // The secret is not filled in from the account. Its field stays empty, and unless the user
    // types something values() reports no new secret.
    if (account) {
        name_->setText(q(account->name));
        username_->setText(q(account->username));
        auth_username_->setText(q(account->auth_username.value_or("")));
        from_user_->setText(q(account->from_user.value_or("")));
        outbound_caller_id_->setText(q(account->outbound_caller_id.value_or("")));
        registration_enabled_->setChecked(account->registration_enabled);
    }
}

SipAccountFormValues SipAccountFormDialog::values() const {
    SipAccountFormValues values;
    values.name = trimmed(name_);
    values.username = trimmed(username_);
    // Taken exactly as typed, without trimming, because spaces can be part of a password. An empty
    // field leaves the secret unset, which for an edited account means that the password is not to
    // change.
    if (!secret_->text().isEmpty()) values.secret = secret_->text().toStdString();
    values.auth_username = trimmed_or_none(auth_username_);
    values.from_user = trimmed_or_none(from_user_);
    values.outbound_caller_id = trimmed_or_none(outbound_caller_id_);
    values.registration_enabled = registration_enabled_->isChecked();
    return values;
}

bool SipAccountFormDialog::validate() {
    const char* title = "Invalid SIP account";
    // Measured after trimming, so spaces around a single letter do not help it reach the minimum
    // of 2.
    if (code_points(trimmed(name_)) < 2) {
        refuse(title, "Название SIP-аккаунта должно содержать минимум 2 символа.");
        return false;
    }
    if (trimmed(username_).empty()) {
        refuse(title, "Введите SIP username.");
        return false;
    }
    // Tested untrimmed, just as values() reads it, so a secret made of spaces counts as entered.
    // When an account is edited, the test is skipped.
    if (require_secret_ && secret_->text().isEmpty()) {
        refuse(title, "Введите SIP secret.");
        return false;
    }
    return true;
}

// A new account has no earlier password to fall back on, so the secret is required here.
CreateSipAccountDialog::CreateSipAccountDialog(QWidget* parent)
    : SipAccountFormDialog(QStringLiteral("Add SIP Account"),
                           QStringLiteral("Учётная запись используется для регистрации на выбранном SIP-провайдере."),
                           std::nullopt, true, parent) {}

// The account fills the fields, and `false` lets the form be saved with an empty secret.
EditSipAccountDialog::EditSipAccountDialog(const SipAccountDto& account, QWidget* parent)
    : SipAccountFormDialog(QStringLiteral("SIP Account Details"),
                           QStringLiteral("Изменение параметров SIP-учётной записи. Пароль можно оставить пустым."),
                           account, false, parent) {}

// ---- secret ----

ChangeSipAccountSecretDialog::ChangeSipAccountSecretDialog(const SipAccountDto& account, QWidget* parent)
    : SipFormDialog(QStringLiteral("Change SIP Password"),
                    QStringLiteral("Новый пароль для «%1» (%2).").arg(q(account.name), q(account.username)), 24, 500,
                    parent) {
    // The description above fills both placeholders in one arg call. Chained calls would search
    // the inserted account name as well, so a name containing "%2" would be changed by the second
    // one.
    secret_ = masked_field(QStringLiteral("New SIP password"), this);
    form()->addRow(QStringLiteral("New secret"), secret_);
}

// Returned untrimmed, like the secret of the account form. After an accepted dialog it is not
// empty, since validate() refuses an empty field.
std::string ChangeSipAccountSecretDialog::secret() const { return secret_->text().toStdString(); }

// Unlike the form for editing an account, an empty field is an error here: setting a new password
// is all this dialog does.
bool ChangeSipAccountSecretDialog::validate() {
    if (secret_->text().isEmpty()) {
        refuse("Invalid SIP password", "Введите новый SIP secret.");
        return false;
    }
    return true;
}

}  // namespace quorvel::desktop
