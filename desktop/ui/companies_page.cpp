#include "desktop/ui/companies_page.hpp"

#include <QtWidgets/QCheckBox>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QFormLayout>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QTableWidget>
#include <QtWidgets/QVBoxLayout>
#include <array>
#include <utility>

#include "desktop/api/backend_client.hpp"
#include "desktop/ui/dialog_runner.hpp"
#include "desktop/ui/message_box_service.hpp"
#include "desktop/ui/page_support.hpp"

namespace quorvel::desktop {

namespace {

const std::array<std::pair<const char*, CompanyLicenseType>, 6> LICENSE_OPTIONS = {{
    {"Trial", CompanyLicenseType::TRIAL},
    {"Monthly", CompanyLicenseType::MONTHLY},
    {"Annual", CompanyLicenseType::ANNUAL},
    {"Enterprise", CompanyLicenseType::ENTERPRISE},
    {"Partner", CompanyLicenseType::PARTNER},
    {"Lifetime", CompanyLicenseType::LIFETIME},
}};

const std::array<std::pair<const char*, CompanyStatus>, 3> STATUS_OPTIONS = {{
    {"Active", CompanyStatus::ACTIVE},
    {"Suspended", CompanyStatus::SUSPENDED},
    {"Archived", CompanyStatus::ARCHIVED},
}};

QString q(const std::string& text) { return QString::fromStdString(text); }
template <typename E>
QString value_of(E member) {
    const auto text = enum_value(member);
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QLineEdit* form_input(const QString& placeholder, QWidget* parent) {
    auto* input = new QLineEdit(parent);
    input->setObjectName("loginInput");
    input->setPlaceholderText(placeholder);
    input->setClearButtonEnabled(true);
    return input;
}

QColor status_colour(CompanyStatus status) {
    switch (status) {
        case CompanyStatus::ACTIVE: return QColor(Qt::green);
        case CompanyStatus::SUSPENDED: return QColor(Qt::yellow);
        default: return QColor(Qt::gray);
    }
}

}  // namespace

// ---- the form ---------------------------------------------------------------------------------

CompanyFormDialog::CompanyFormDialog(const QString& title, const QString& description, QWidget* parent)
    : QDialog(parent) {
    setWindowTitle(title);
    setModal(true);
    setMinimumWidth(510);
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(28, 28, 28, 28);
    column_->setSpacing(18);
    column_->addWidget(styled_label(title, "pageTitle", this));
    auto* about = styled_label(description, "pageDescription", this);
    about->setWordWrap(true);
    column_->addWidget(about);

    auto* form = new QFormLayout;
    form->setSpacing(14);
    name_input_ = form_input(QStringLiteral("Company name"), this);
    legal_name_input_ = form_input(QStringLiteral("Legal company name"), this);
    email_input_ = form_input(QStringLiteral("admin@company.com"), this);
    license_input_ = new QComboBox(this);
    license_input_->setObjectName("loginInput");
    for (const auto& [label, value] : LICENSE_OPTIONS) license_input_->addItem(label, value_of(value));
    status_input_ = new QComboBox(this);
    status_input_->setObjectName("loginInput");
    for (const auto& [label, value] : STATUS_OPTIONS) status_input_->addItem(label, value_of(value));
    form->addRow(QStringLiteral("Name"), name_input_);
    form->addRow(QStringLiteral("Legal name"), legal_name_input_);
    form->addRow(QStringLiteral("Email"), email_input_);
    form->addRow(QStringLiteral("License"), license_input_);
    status_label_ = new QLabel(QStringLiteral("Status"), this);
    form->addRow(status_label_, status_input_);
    column_->addLayout(form);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    cancel_button_ = styled_button(QStringLiteral("Cancel"), "secondaryButton", this);
    save_button_ = styled_button(QStringLiteral("Save"), "primaryButton", this);
    save_button_->setDefault(true);
    buttons->addWidget(cancel_button_);
    buttons->addWidget(save_button_);
    column_->addLayout(buttons);
    connect(cancel_button_, &QPushButton::clicked, this, &QDialog::reject);
    connect(save_button_, &QPushButton::clicked, this, [this] { validate_and_accept(); });
}

void CompanyFormDialog::set_company(const CompanyDto& company) {
    name_input_->setText(q(company.name));
    legal_name_input_->setText(q(company.legal_name.value_or("")));
    email_input_->setText(q(company.email));
    select_data(license_input_, value_of(company.license_type));
    select_data(status_input_, value_of(company.status));
}

void CompanyFormDialog::hide_status_field() {
    status_input_->setCurrentIndex(0);
    status_label_->hide();
    status_input_->hide();
}

void CompanyFormDialog::insert_above_buttons(QWidget* widget) { column_->insertWidget(column_->count() - 1, widget); }

void CompanyFormDialog::validate_and_accept() {
    const QString name = name_input_->text().trimmed();
    const QString legal_name = legal_name_input_->text().trimmed();
    const QString email = email_input_->text().trimmed();
    QString problem;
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
        message_boxes().show(MessageKind::warning, this, QStringLiteral("Invalid company data"), problem);
        return;
    }
    accept();
}

CreateCompanyData CompanyFormDialog::get_create_data() const {
    const UpdateCompanyData data = get_update_data();
    return CreateCompanyData{data.name, data.email, data.legal_name, data.license_type};
}

UpdateCompanyData CompanyFormDialog::get_update_data() const {
    UpdateCompanyData data;
    data.name = name_input_->text().trimmed().toStdString();
    data.email = email_input_->text().trimmed().toStdString();
    const QString legal_name = legal_name_input_->text().trimmed();
    if (!legal_name.isEmpty()) data.legal_name = legal_name.toStdString();
    const QString license = license_input_->currentData().toString();
    data.license_type =
        license.isEmpty() ? CompanyLicenseType::TRIAL : enum_from_value<CompanyLicenseType>(license.toStdString());
    const QString status = status_input_->currentData().toString();
    data.status = status.isEmpty() ? CompanyStatus::ACTIVE : enum_from_value<CompanyStatus>(status.toStdString());
    return data;
}

CreateCompanyDialog::CreateCompanyDialog(QWidget* parent)
    : CompanyFormDialog(QStringLiteral("Create Company"), QStringLiteral("Создание новой компании на платформе."),
                        parent) {
    hide_status_field();
}

EditCompanyDialog::EditCompanyDialog(const CompanyDto& company, QWidget* parent)
    : CompanyFormDialog(QStringLiteral("Company Details"),
                        QStringLiteral("Изменение данных, лицензии и статуса компании."), parent),
      company_(company) {
    set_company(company_);
}

// ---- the page ---------------------------------------------------------------------------------

CompaniesPage::CompaniesPage(const BackendClient& backend_client, QWidget* parent)
    : QWidget(parent), client_(backend_client) {
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(18);

    auto* header = new QHBoxLayout;
    auto* heading = new QVBoxLayout;
    heading->setSpacing(5);
    heading->addWidget(styled_label(QStringLiteral("Companies"), "pageTitle", this));
    heading->addWidget(styled_label(QStringLiteral("Управление компаниями платформы"), "pageDescription", this));
    total_label_ = styled_label(QString(), "dashboardUpdatedAt", this);
    heading->addWidget(total_label_);
    header->addLayout(heading);
    header->addStretch(1);
    refresh_button_ = styled_button(QStringLiteral("Обновить"), "secondaryButton", this);
    create_button_ = styled_button(QStringLiteral("Новая компания"), "primaryButton", this);
    header->addWidget(refresh_button_);
    header->addWidget(create_button_);
    root->addLayout(header);

    auto* counters = new QHBoxLayout;
    counters->setSpacing(12);
    counters->addWidget(counter_card(QStringLiteral("Active"), &active_value_));
    counters->addWidget(counter_card(QStringLiteral("Suspended"), &suspended_value_));
    counters->addWidget(counter_card(QStringLiteral("Archived"), &archived_value_));
    root->addLayout(counters);

    auto* filters = new QFrame(this);
    filters->setObjectName("dashboardPanel");
    auto* filter_row = new QHBoxLayout(filters);
    filter_row->setContentsMargins(16, 14, 16, 14);
    filter_row->setSpacing(12);
    search_input_ = form_input(QStringLiteral("Поиск по названию, email или юридическому названию"), filters);
    search_input_->setMinimumWidth(320);
    status_filter_ = new QComboBox(filters);
    status_filter_->setObjectName("loginInput");
    status_filter_->addItem(QStringLiteral("Все статусы"));
    for (const auto& [label, value] : STATUS_OPTIONS) status_filter_->addItem(label, value_of(value));
    license_filter_ = new QComboBox(filters);
    license_filter_->setObjectName("loginInput");
    license_filter_->addItem(QStringLiteral("Все лицензии"));
    for (const auto& [label, value] : LICENSE_OPTIONS) license_filter_->addItem(label, value_of(value));
    hide_archived_ = new QCheckBox(QStringLiteral("Скрывать архивные"), filters);
    hide_archived_->setChecked(true);
    reset_button_ = styled_button(QStringLiteral("Сбросить"), "secondaryButton", filters);
    filter_row->addWidget(search_input_, 1);
    filter_row->addWidget(status_filter_);
    filter_row->addWidget(license_filter_);
    filter_row->addWidget(hide_archived_);
    filter_row->addWidget(reset_button_);
    root->addWidget(filters);

    auto* panel = new QFrame(this);
    panel->setObjectName("dashboardPanel");
    auto* panel_column = new QVBoxLayout(panel);
    panel_column->setContentsMargins(18, 18, 18, 18);
    panel_column->setSpacing(12);
    panel_column->addWidget(
        styled_label(QStringLiteral("Двойной клик по компании открывает карточку редактирования."), "dashboardUpdatedAt",
                     panel));
    status_label_ = styled_label(QString(), "pageDescription", panel);
    status_label_->hide();
    panel_column->addWidget(status_label_);
    table_ = new QTableWidget(0, 5, panel);
    table_->setHorizontalHeaderLabels(
        {QStringLiteral("Company"), QStringLiteral("Email"), QStringLiteral("License"), QStringLiteral("Status"),
         QStringLiteral("Created")});
    style_management_table(table_);
    QHeaderView* columns = table_->horizontalHeader();
    columns->setSectionResizeMode(COLUMN_NAME, QHeaderView::Stretch);
    columns->setSectionResizeMode(COLUMN_EMAIL, QHeaderView::Stretch);
    columns->setSectionResizeMode(COLUMN_LICENSE, QHeaderView::ResizeToContents);
    columns->setSectionResizeMode(COLUMN_STATUS, QHeaderView::ResizeToContents);
    columns->setSectionResizeMode(COLUMN_CREATED, QHeaderView::ResizeToContents);
    table_->setSortingEnabled(true);
    panel_column->addWidget(table_, 1);
    root->addWidget(panel, 1);

    connect(refresh_button_, &QPushButton::clicked, this, [this] { refresh(); });
    connect(create_button_, &QPushButton::clicked, this, [this] { create_company(); });
    connect(reset_button_, &QPushButton::clicked, this, [this] { reset_filters(); });
    connect(search_input_, &QLineEdit::textChanged, this, [this] { apply_filters(); });
    connect(status_filter_, &QComboBox::currentIndexChanged, this, [this] { apply_filters(); });
    connect(license_filter_, &QComboBox::currentIndexChanged, this, [this] { apply_filters(); });
    connect(hide_archived_, &QCheckBox::toggled, this, [this] { apply_filters(); });
    connect(table_, &QTableWidget::cellDoubleClicked, this, [this](int row, int) { open_row(row); });

    refresh();
}

void CompaniesPage::refresh() {
    for (QWidget* control : std::initializer_list<QWidget*>{table_, search_input_, status_filter_, license_filter_,
                                                           hide_archived_}) {
        control->setEnabled(false);
    }
    status_label_->setText(QStringLiteral("Загрузка компаний..."));
    status_label_->show();
    const auto leave_loading = [this] {
        for (QWidget* control : std::initializer_list<QWidget*>{table_, search_input_, status_filter_,
                                                               license_filter_, hide_archived_}) {
            control->setEnabled(true);
        }
    };

    CompanyList list;
    try {
        list = client_.list_companies();
    } catch (const Error& error) {
        all_.clear();
        visible_.clear();
        by_id_.clear();
        table_->setRowCount(0);
        status_label_->setText(QStringLiteral("Не удалось загрузить компании: ") + request_failure_text(error));
        total_label_->setText(QStringLiteral("Backend error"));
        for (QLabel* value : {active_value_, suspended_value_, archived_value_}) value->setText(QStringLiteral("0"));
        leave_loading();
        return;
    }
    all_ = std::move(list.items);
    by_id_.clear();
    for (const auto& company : all_) by_id_.emplace(q(company.company_id.to_string()), company);
    status_label_->hide();
    int counts[3] = {0, 0, 0};
    for (const auto& company : all_) ++counts[static_cast<int>(company.status)];
    active_value_->setText(QString::number(counts[0]));
    suspended_value_->setText(QString::number(counts[1]));
    archived_value_->setText(QString::number(counts[2]));
    apply_filters();
    leave_loading();
}

void CompaniesPage::apply_filters() {
    const QString search = search_input_->text().trimmed().toLower();
    const QString status = status_filter_->currentData().toString();
    const QString license = license_filter_->currentData().toString();
    const bool hide_archived = hide_archived_->isChecked();
    visible_.clear();
    for (const auto& company : all_) {
        if (hide_archived && company.status == CompanyStatus::ARCHIVED) continue;
        if (!status.isEmpty() && value_of(company.status) != status) continue;
        if (!license.isEmpty() && value_of(company.license_type) != license) continue;
        if (!search.isEmpty() && !q(company.name).toLower().contains(search) &&
            !q(company.email).toLower().contains(search) &&
            !q(company.legal_name.value_or("")).toLower().contains(search)) {
            continue;
        }
        visible_.push_back(company);
    }
    fill_table();
    total_label_->setText(QStringLiteral("Показано: %1 из %2").arg(visible_.size()).arg(all_.size()));
    if (visible_.empty()) {
        status_label_->setText(QStringLiteral("Компании по выбранным условиям не найдены."));
        status_label_->show();
    } else {
        status_label_->hide();
    }
}

void CompaniesPage::reset_filters() {
    {
        const QSignalBlocker a(search_input_), b(status_filter_), c(license_filter_), d(hide_archived_);
        search_input_->clear();
        status_filter_->setCurrentIndex(0);
        license_filter_->setCurrentIndex(0);
        hide_archived_->setChecked(true);
    }
    apply_filters();
}

void CompaniesPage::fill_table() {
    const TableFill fill(table_);
    table_->setRowCount(static_cast<int>(visible_.size()));
    for (int row = 0; row < static_cast<int>(visible_.size()); ++row) {
        const CompanyDto& company = visible_[static_cast<std::size_t>(row)];
        const QString id = q(company.company_id.to_string());
        auto* status = new QTableWidgetItem(display_value(enum_value(company.status)));
        status->setForeground(status_colour(company.status));
        QTableWidgetItem* cells[] = {
            new QTableWidgetItem(q(company.name)),
            new QTableWidgetItem(q(company.email)),
            new QTableWidgetItem(display_value(enum_value(company.license_type))),
            status,
            new InstantTableItem(local_time_text(company.created_at), company.created_at),
        };
        for (int column = 0; column < 5; ++column) {
            cells[column]->setData(Qt::UserRole, id);
            table_->setItem(row, column, cells[column]);
        }
        table_->setRowHeight(row, 46);
    }
}

void CompaniesPage::open_row(int row) {
    const QTableWidgetItem* cell = table_->item(row, COLUMN_NAME);
    if (!cell) return;
    const QString id = cell->data(Qt::UserRole).toString();
    if (id.isEmpty()) return;
    const auto found = by_id_.find(id);
    if (found == by_id_.end()) {
        message_boxes().show(MessageKind::warning, this, QStringLiteral("Company not found"),
                             QStringLiteral("Данные компании не найдены. Обновите список."));
        return;
    }
    const CompanyDto company = found->second;
    edit_company(company);
}

void CompaniesPage::create_company() {
    CreateCompanyDialog dialog(this);
    if (!run_dialog(dialog)) return;
    try {
        client_.create_company(dialog.get_create_data());
    } catch (const Error& error) {
        message_boxes().show(MessageKind::critical, this, QStringLiteral("Company creation failed"),
                             request_failure_text(error));
        return;
    }
    message_boxes().show(MessageKind::information, this, QStringLiteral("Company created"),
                         QStringLiteral("Компания успешно создана."));
    refresh();
}

void CompaniesPage::edit_company(const CompanyDto& company) {
    EditCompanyDialog dialog(company, this);
    auto* archive = styled_button(QStringLiteral("Archive Company"), "secondaryButton", &dialog);
    archive->setObjectName("secondaryButton");
    if (company.status == CompanyStatus::ARCHIVED) {
        archive->setText(QStringLiteral("Already Archived"));
        archive->setEnabled(false);
    }
    dialog.insert_above_buttons(archive);
    connect(archive, &QPushButton::clicked, &dialog, [this, &dialog] { archive_company(dialog.company(), dialog); });
    if (!run_dialog(dialog)) return;
    try {
        client_.update_company(company.company_id, dialog.get_update_data());
    } catch (const Error& error) {
        message_boxes().show(MessageKind::critical, this, QStringLiteral("Company update failed"),
                             request_failure_text(error));
        return;
    }
    message_boxes().show(MessageKind::information, this, QStringLiteral("Company updated"),
                         QStringLiteral("Данные компании успешно обновлены."));
    refresh();
}

void CompaniesPage::archive_company(const CompanyDto& company, EditCompanyDialog& dialog) {
    if (!message_boxes().ask(&dialog, QStringLiteral("Archive company"),
                             QStringLiteral("Архивировать компанию «%1»?").arg(q(company.name)))) {
        return;
    }
    try {
        client_.archive_company(company.company_id);
    } catch (const Error& error) {
        message_boxes().show(MessageKind::critical, &dialog, QStringLiteral("Company archive failed"),
                             request_failure_text(error));
        return;
    }
    message_boxes().show(MessageKind::information, &dialog, QStringLiteral("Company archived"),
                         QStringLiteral("Компания перемещена в архив."));
    dialog.reject();
    refresh();
}

}  // namespace quorvel::desktop
