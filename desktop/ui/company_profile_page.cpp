/*
 * Shows one company's profile as a form and lets part of it be edited. Building the page lays out
 * the widgets and then loads the company at once; the refresh button repeats that load. The last
 * company received from the client is kept, and saving depends on it: it must exist before a save
 * is allowed, and it supplies the values the form shows but doesn't edit. Loading and saving both
 * lock the controls around the client call, then feed the returned company through the same
 * display step, so the fields show what the client returned.
 */
#include "desktop/ui/company_profile_page.hpp"

#include <QtWidgets/QFormLayout>
#include <QtWidgets/QFrame>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include "desktop/api/backend_client.hpp"
#include "desktop/ui/message_box_service.hpp"
#include "desktop/ui/page_support.hpp"

namespace quorvel::desktop {

namespace {

// Stands in the read-only rows until the first successful load replaces it.
const QString NO_VALUE = QStringLiteral("—");

// Reads the bytes as UTF-8, so Cyrillic names survive; toStdString() in save() is the reverse
// conversion.
QString q(const std::string& text) { return QString::fromStdString(text); }

QLineEdit* profile_input(const QString& placeholder, QWidget* parent) {
    auto* input = new QLineEdit(parent);
    input->setObjectName("loginInput");
    input->setPlaceholderText(placeholder);
    input->setClearButtonEnabled(true);
    input->setMinimumWidth(420);
    return input;
}

// Wraps long text, so a long value grows downwards instead of widening the card.
QLabel* value_label(const QString& text, QWidget* parent) {
    auto* label = styled_label(text, "pageDescription", parent);
    label->setWordWrap(true);
    return label;
}

}  // namespace

// Builds every widget before the first load, because refresh() reaches the inputs, labels and
// buttons through the member pointers.
CompanyProfilePage::CompanyProfilePage(const BackendClient& backend_client, const Uuid& company_id, QWidget* parent)
    : QWidget(parent), client_(backend_client), company_id_(company_id) {
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(18);

    auto* header = new QHBoxLayout;
    auto* heading = new QVBoxLayout;
    heading->setSpacing(4);
    heading->addWidget(styled_label(QStringLiteral("Company"), "pageTitle", this));
    heading->addWidget(styled_label(QStringLiteral("Профиль и основные параметры компании"), "pageDescription", this));
    header->addLayout(heading, 1);
    refresh_button_ = styled_button(QStringLiteral("Обновить"), "secondaryButton", this);
    header->addWidget(refresh_button_, 0, Qt::AlignTop);
    root->addLayout(header);

    auto* card = new QFrame(this);
    card->setObjectName("contentCard");
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(20);
    column->addWidget(styled_label(QStringLiteral("Основные данные"), "sectionTitle", card));
    auto* about = styled_label(QStringLiteral("Название, юридическое название и email можно изменять. Лицензия и статус "
                                              "управляются только Super Administrator."),
                               "pageDescription", card);
    about->setWordWrap(true);
    column->addWidget(about);

    auto* form = new QFormLayout;
    form->setSpacing(14);
    form->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
    name_input_ = profile_input(QStringLiteral("Company name"), card);
    legal_name_input_ = profile_input(QStringLiteral("Legal company name"), card);
    email_input_ = profile_input(QStringLiteral("office@company.com"), card);
    status_value_ = value_label(NO_VALUE, card);
    license_value_ = value_label(NO_VALUE, card);
    // The id is known from the constructor argument, so this row is filled even when the load
    // fails.
    company_id_value_ = value_label(q(company_id_.to_string()), card);
    // Lets the user select and copy the id, though it can't be edited.
    company_id_value_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    created_value_ = value_label(NO_VALUE, card);
    updated_value_ = value_label(NO_VALUE, card);
    form->addRow(QStringLiteral("Name"), name_input_);
    form->addRow(QStringLiteral("Legal name"), legal_name_input_);
    form->addRow(QStringLiteral("Email"), email_input_);
    form->addRow(QStringLiteral("Status"), status_value_);
    form->addRow(QStringLiteral("License"), license_value_);
    form->addRow(QStringLiteral("Company ID"), company_id_value_);
    form->addRow(QStringLiteral("Created"), created_value_);
    form->addRow(QStringLiteral("Updated"), updated_value_);
    column->addLayout(form);

    message_label_ = new QLabel(card);
    message_label_->setWordWrap(true);
    message_label_->hide();
    column->addWidget(message_label_);

    auto* actions = new QHBoxLayout;
    actions->addStretch(1);
    save_button_ = styled_button(QStringLiteral("Сохранить"), "primaryButton", card);
    actions->addWidget(save_button_);
    column->addLayout(actions);
    root->addWidget(card);
    // Takes up the spare height, which keeps the card at the top of a tall window.
    root->addStretch(1);

    connect(refresh_button_, &QPushButton::clicked, this, [this] { refresh(); });
    connect(save_button_, &QPushButton::clicked, this, [this] { save(); });

    refresh();
}

void CompanyProfilePage::set_busy(bool busy) {
    // The list type is spelled out because buttons and line edits are different pointer types, and
    // a braced list needs one common type to be deduced.
    for (QWidget* control : std::initializer_list<QWidget*>{refresh_button_, save_button_, name_input_,
                                                           legal_name_input_, email_input_}) {
        control->setEnabled(!busy);
    }
    save_button_->setText(busy ? QStringLiteral("Сохранение...") : QStringLiteral("Сохранить"));
}

void CompanyProfilePage::display(const CompanyDto& company) {
    name_input_->setText(q(company.name));
    // A missing legal name is shown as an empty field; save() does the reverse and leaves an empty
    // field unset.
    legal_name_input_->setText(q(company.legal_name.value_or("")));
    email_input_->setText(q(company.email));
    status_value_->setText(display_value(enum_value(company.status)));
    license_value_->setText(display_value(enum_value(company.license_type)));
    company_id_value_->setText(q(company.company_id.to_string()));
    created_value_->setText(local_time_text(company.created_at));
    updated_value_->setText(local_time_text(company.updated_at));
}

// Overwrites the inputs on success, so unsaved edits are lost. On failure the fields and the
// previously loaded company stay as they were.
void CompanyProfilePage::refresh() {
    set_busy(true);
    message_label_->clear();
    message_label_->hide();
    try {
        const CompanyDto company = client_.get_company(company_id_);
        set_busy(false);
        loaded_ = company;
        display(company);
    } catch (const std::exception& error) {
        // The page stays busy while the user reads why, as the box is what ends the attempt.
        message_boxes().show(MessageKind::warning, this, QStringLiteral("Не удалось загрузить компанию"),
                             QString::fromUtf8(error.what()));
        set_busy(false);
    }
}

void CompanyProfilePage::save() {
    // Without a loaded company there is no licence or status to send back, so saving stops here
    // until a load has succeeded.
    if (!loaded_) {
        message_boxes().show(MessageKind::warning, this, QStringLiteral("Сохранение недоступно"),
                             QStringLiteral("Сначала загрузите данные компании."));
        return;
    }
    const QString name = name_input_->text().trimmed();
    const QString legal_name = legal_name_input_->text().trimmed();
    const QString email = email_input_->text().trimmed();
    QString problem;
    // The checks run in order and only the first failure is reported. Lengths are taken after
    // trimming: "  A  " becomes "A", counts 1 and is refused, while names of 2 to 120 characters
    // pass. The legal name has only an upper limit of 180, as it may be empty.
    if (character_count(name) < 2) {
        problem = QStringLiteral("Название компании должно содержать минимум 2 символа.");
    } else if (character_count(name) > 120) {
        problem = QStringLiteral("Название компании не может быть длиннее 120 символов.");
    } else if (character_count(legal_name) > 180) {
        problem = QStringLiteral("Юридическое название не может быть длиннее 180 символов.");
    } else if (email.isEmpty()) {
        problem = QStringLiteral("Введите email компании.");
    } else if (!looks_like_email(email)) {
        problem = QStringLiteral("Введите корректный email.");
    }
    if (!problem.isEmpty()) {
        message_boxes().show(MessageKind::warning, this, QStringLiteral("Некорректные данные"), problem);
        return;
    }
    UpdateCompanyData data;
    data.name = name.toStdString();
    if (!legal_name.isEmpty()) data.legal_name = legal_name.toStdString();
    data.email = email.toStdString();
    // Licence and status go back exactly as last loaded, since this page offers no way to change
    // them.
    data.license_type = loaded_->license_type;
    data.status = loaded_->status;

    set_busy(true);
    message_label_->clear();
    message_label_->hide();
    try {
        const CompanyDto saved = client_.update_company(company_id_, data);
        set_busy(false);
        // Replaces the kept company with the returned one, so the next save sends the licence and
        // status from this reply.
        loaded_ = saved;
        display(saved);
        message_label_->setText(QStringLiteral("Данные компании успешно обновлены."));
        message_label_->setStyleSheet(QStringLiteral("color: #32d74b;"));
        message_label_->show();
    } catch (const std::exception& error) {
        message_boxes().show(MessageKind::warning, this, QStringLiteral("Не удалось сохранить компанию"),
                             QString::fromUtf8(error.what()));
        set_busy(false);
    }
}

}  // namespace quorvel::desktop
