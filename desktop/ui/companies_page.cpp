/*
 * Shows the platform's companies in a sortable table and sends each creation, edit or archiving
 * through the backend client. refresh loads the list into all_, indexes it in by_id_ and counts it
 * by status; apply_filters then copies the matching companies into visible_, and fill_table draws
 * those. A double-click goes by the id in the row's first cell to by_id_ and on to the edit form.
 * Filtering needs no new request, while a successful change ends in refresh. The dialogs only
 * gather and check input; the page makes the requests.
 */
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
#include "desktop/ui/management_layout.hpp"
#include "desktop/ui/message_box_service.hpp"
#include "desktop/ui/page_support.hpp"

namespace quorvel::desktop {

namespace {

// The labels are for the eye, while the enum's own text goes into the item data, so a label can be
// reworded without changing what is read back. The form and the page's filter share this list. An
// untouched create form sends the first entry, so Trial has to stay first for new companies to
// start with it.
const std::array<std::pair<const char*, CompanyLicenseType>, 6> LICENSE_OPTIONS = {{
    {"Trial", CompanyLicenseType::TRIAL},
    {"Monthly", CompanyLicenseType::MONTHLY},
    {"Annual", CompanyLicenseType::ANNUAL},
    {"Enterprise", CompanyLicenseType::ENTERPRISE},
    {"Partner", CompanyLicenseType::PARTNER},
    {"Lifetime", CompanyLicenseType::LIFETIME},
}};

// Active has to stay first, because hide_status_field selects index 0 and counts on that being the
// active status. The page's filter puts its own entry for all statuses above these, so there
// Active sits at index 1.
const std::array<std::pair<const char*, CompanyStatus>, 3> STATUS_OPTIONS = {{
    {"Active", CompanyStatus::ACTIVE},
    {"Suspended", CompanyStatus::SUSPENDED},
    {"Archived", CompanyStatus::ARCHIVED},
}};

QString q(const std::string& text) { return QString::fromStdString(text); }
template <typename E>
QString value_of(E member) {
    // The length is passed along with the pointer, so the text needs no terminating zero.
    const auto text = enum_value(member);
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The parent owns the field, so callers keep a plain pointer and need not delete it.
QLineEdit* form_input(const QString& placeholder, QWidget* parent) {
    auto* input = new QLineEdit(parent);
    input->setObjectName("loginInput");
    input->setPlaceholderText(placeholder);
    input->setClearButtonEnabled(true);
    return input;
}

// Archived takes the grey of the default branch, and so would a status added to the enum later.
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
    // Kept as a member because insert_above_buttons adds to it later. The items go in as title,
    // description, form and button row, and the button row must stay last for that method's index
    // to hold.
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
    // Each item carries the enum's text as its data. get_update_data turns that text back into the
    // enum, and set_company hands the same text to select_data.
    for (const auto& [label, value] : LICENSE_OPTIONS) license_input_->addItem(label, value_of(value));
    status_input_ = new QComboBox(this);
    status_input_->setObjectName("loginInput");
    for (const auto& [label, value] : STATUS_OPTIONS) status_input_->addItem(label, value_of(value));
    form->addRow(QStringLiteral("Name"), name_input_);
    form->addRow(QStringLiteral("Legal name"), legal_name_input_);
    form->addRow(QStringLiteral("Email"), email_input_);
    form->addRow(QStringLiteral("License"), license_input_);
    // A label of its own instead of the text overload of addRow, because hide_status_field has to
    // hide the caption together with the field.
    status_label_ = new QLabel(QStringLiteral("Status"), this);
    form->addRow(status_label_, status_input_);
    column_->addLayout(form);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    cancel_button_ = styled_button(QStringLiteral("Cancel"), "secondaryButton", this);
    save_button_ = styled_button(QStringLiteral("Save"), "primaryButton", this);
    // Return in a text field presses the default button, so it takes the same checked path as a
    // click on Save.
    save_button_->setDefault(true);
    buttons->addWidget(cancel_button_);
    buttons->addWidget(save_button_);
    column_->addLayout(buttons);
    connect(cancel_button_, &QPushButton::clicked, this, &QDialog::reject);
    // Save does not go straight to accept, so faulty input keeps the dialog open.
    connect(save_button_, &QPushButton::clicked, this, [this] { validate_and_accept(); });
}

// Overwrites the whole form. A company without a legal name leaves that field empty, and
// get_update_data turns an empty field back into no value, so an untouched form gives the same
// absence back.
void CompanyFormDialog::set_company(const CompanyDto& company) {
    name_input_->setText(q(company.name));
    legal_name_input_->setText(q(company.legal_name.value_or("")));
    email_input_->setText(q(company.email));
    select_data(license_input_, value_of(company.license_type));
    select_data(status_input_, value_of(company.status));
}

// Selecting index 0 before hiding pins the field to Active, so get_update_data still reads a valid
// status from a list the user cannot see.
void CompanyFormDialog::hide_status_field() {
    status_input_->setCurrentIndex(0);
    status_label_->hide();
    status_input_->hide();
}

// The button row is the column's last item, so count() - 1 is its index. With the constructor's
// four items a widget goes in at index 3 and pushes the buttons to 4; a second widget would go in
// at 4, below the first and still above the buttons.
void CompanyFormDialog::insert_above_buttons(QWidget* widget) { column_->insertWidget(column_->count() - 1, widget); }

// Checks the trimmed texts in a fixed order and reports just the first problem. The legal name may
// be empty, the name and the email may not. For a name typed as " A ", trimming leaves one
// character, so the first branch fires, and a faulty email is not mentioned until the name is long
// enough.
void CompanyFormDialog::validate_and_accept() {
    const QString name = name_input_->text().trimmed();
    const QString legal_name = legal_name_input_->text().trimmed();
    const QString email = email_input_->text().trimmed();
    QString problem;
    // The limits go by character_count and not by QString's own size, which counts UTF-16 units
    // and so gives 2 for a single emoji.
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

// Builds on get_update_data so that both kinds of data are trimmed and converted alike; the status
// is left out. The initialiser is positional, with the email before the legal name, so it must
// follow the member order of CreateCompanyData: name and email swapped would still compile.
CreateCompanyData CompanyFormDialog::get_create_data() const {
    const UpdateCompanyData data = get_update_data();
    return CreateCompanyData{data.name, data.email, data.legal_name, data.license_type};
}

// Trims again because validate_and_accept works on its own trimmed copies and does not write them
// back into the fields.
UpdateCompanyData CompanyFormDialog::get_update_data() const {
    UpdateCompanyData data;
    data.name = name_input_->text().trimmed().toStdString();
    data.email = email_input_->text().trimmed().toStdString();
    const QString legal_name = legal_name_input_->text().trimmed();
    // An empty field leaves the optional unset instead of storing an empty text.
    if (!legal_name.isEmpty()) data.legal_name = legal_name.toStdString();
    const QString license = license_input_->currentData().toString();
    // A list without a current item has no data, which reads as an empty text; the fallback keeps
    // that from reaching enum_from_value. Otherwise the text is the one value_of put into the
    // item. The status below is read in the same way, with Active as its fallback.
    data.license_type =
        license.isEmpty() ? CompanyLicenseType::TRIAL : enum_from_value<CompanyLicenseType>(license.toStdString());
    const QString status = status_input_->currentData().toString();
    data.status = status.isEmpty() ? CompanyStatus::ACTIVE : enum_from_value<CompanyStatus>(status.toStdString());
    return data;
}

CreateCompanyDialog::CreateCompanyDialog(QWidget* parent)
    : CompanyFormDialog(QStringLiteral("Create Company"), QStringLiteral("Создание новой компании на платформе."),
                        parent) {
    // Comes after the base constructor has filled the status list, without which there would be no
    // index 0 to select.
    hide_status_field();
}

EditCompanyDialog::EditCompanyDialog(const CompanyDto& company, QWidget* parent)
    : CompanyFormDialog(QStringLiteral("Company Details"),
                        QStringLiteral("Изменение данных, лицензии и статуса компании."), parent),
      company_(company) {
    // company_ is a copy, so company() keeps giving the company as it was when the dialog opened,
    // whatever is typed into the form.
    set_company(company_);
}

// ---- the page ---------------------------------------------------------------------------------

CompaniesPage::CompaniesPage(const BackendClient& backend_client, QWidget* parent)
    : QWidget(parent), client_(backend_client) {
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(18);

    ManagementHeading heading =
        management_heading(this, QStringLiteral("Companies"), QStringLiteral("Управление компаниями платформы"));
    total_label_ = heading.summary;
    refresh_button_ = styled_button(QStringLiteral("Обновить"), "secondaryButton", this);
    create_button_ = styled_button(QStringLiteral("Новая компания"), "primaryButton", this);
    heading.row->addWidget(refresh_button_);
    heading.row->addWidget(create_button_);
    root->addLayout(heading.row);

    // The titles stand in the order active, suspended, archived. The count slots in refresh and
    // the accessors that read counters_[0] to counters_[2] rely on the same order.
    root->addLayout(counter_row({QStringLiteral("Active"), QStringLiteral("Suspended"), QStringLiteral("Archived")},
                                counters_));

    const FilterPanel filters = filter_panel(this);
    search_input_ = search_field(QStringLiteral("Поиск по названию, email или юридическому названию"), filters.frame);
    search_input_->setMinimumWidth(180);
    status_filter_ = filter_choice(filters.frame);
    // This entry has no item data, so apply_filters reads an empty text from it and skips the
    // status test. The first entry of the license filter works the same way, and reset_filters
    // returns to both by index 0.
    status_filter_->addItem(QStringLiteral("Все статусы"));
    for (const auto& [label, value] : STATUS_OPTIONS) status_filter_->addItem(label, value_of(value));
    license_filter_ = filter_choice(filters.frame);
    license_filter_->addItem(QStringLiteral("Все лицензии"));
    for (const auto& [label, value] : LICENSE_OPTIONS) license_filter_->addItem(label, value_of(value));
    hide_archived_ = hide_archived_switch(filters.frame);
    reset_button_ = styled_button(QStringLiteral("Сбросить"), "secondaryButton", filters.frame);
    filters.row->addWidget(search_input_, 1);
    filters.second_row->addWidget(status_filter_);
    filters.second_row->addWidget(license_filter_);
    filters.second_row->addWidget(hide_archived_);
    filters.second_row->addStretch(1);
    filters.second_row->addWidget(reset_button_);
    root->addWidget(filters.frame);

    const TablePanel panel =
        table_panel(this, QStringLiteral("Двойной клик по компании открывает карточку редактирования."),
                    {QStringLiteral("Company"), QStringLiteral("Email"), QStringLiteral("License"),
                     QStringLiteral("Status"), QStringLiteral("Created")},
                    2);
    status_label_ = panel.status;
    table_ = panel.table;
    // With sorting on, a row number says nothing about a place in visible_, which is why open_row
    // goes by an id stored in the cell.
    table_->setSortingEnabled(true);
    // The header's own default would open the list by name from Z to A.
    table_->sortByColumn(COLUMN_NAME, Qt::AscendingOrder);
    root->addWidget(panel.frame, 1);

    // Wired only after everything is built: the first item added to an empty combo box already
    // signals an index change, which would run apply_filters before the table exists.
    connect(refresh_button_, &QPushButton::clicked, this, [this] { refresh(); });
    connect(create_button_, &QPushButton::clicked, this, [this] { create_company(); });
    connect(reset_button_, &QPushButton::clicked, this, [this] { reset_filters(); });
    connect(search_input_, &QLineEdit::textChanged, this, [this] { apply_filters(); });
    connect(status_filter_, &QComboBox::currentIndexChanged, this, [this] { apply_filters(); });
    connect(license_filter_, &QComboBox::currentIndexChanged, this, [this] { apply_filters(); });
    connect(hide_archived_, &QCheckBox::toggled, this, [this] { apply_filters(); });
    connect(table_, &QTableWidget::cellDoubleClicked, this, [this](int row, int) { open_row(row); });

    // The first load happens inside the constructor, so whoever creates the page waits for that
    // request.
    refresh();
}

// The request runs on the calling thread, so this returns with either the new list or the failure
// on display. A failure empties the page instead of leaving old companies that could still be
// opened.
void CompaniesPage::refresh() {
    for (QWidget* control : std::initializer_list<QWidget*>{table_, search_input_, status_filter_, license_filter_,
                                                           hide_archived_}) {
        // leave_loading below turns the same five controls back on, so the two lists must stay
        // alike, and it has to be called on the failure path as well as at the end.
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
        // The containers and the table are emptied together, so no row is left that leads to a
        // company by_id_ lacks, and a filter changed after the failure has nothing to show.
        all_.clear();
        visible_.clear();
        by_id_.clear();
        table_->setRowCount(0);
        status_label_->setText(QStringLiteral("Не удалось загрузить компании: ") + request_failure_text(error));
        total_label_->setText(QStringLiteral("Backend error"));
        show_counts(counters_, {});
        leave_loading();
        return;
    }
    all_ = std::move(list.items);
    // Holds copies keyed by the id as text, the same text that fill_table gives to each row. If an
    // id came twice, emplace would keep the first company.
    by_id_.clear();
    for (const auto& company : all_) by_id_.emplace(q(company.company_id.to_string()), company);
    // Hidden before apply_filters, which hands this label to show_filter_outcome along with the
    // text for an empty result; hiding it afterwards would undo what was shown there.
    status_label_->hide();
    // One slot for each status, indexed by the enum's number, so CompanyStatus has to number
    // active, suspended and archived as 0, 1 and 2, and a further status needs a further slot. Two
    // active companies and one archived give 2, 0, 1. The count covers all_, so the filters do not
    // change it.
    std::vector<int> counts(3, 0);
    for (const auto& company : all_) ++counts[static_cast<std::size_t>(company.status)];
    show_counts(counters_, counts);
    apply_filters();
    leave_loading();
}

// A company has to pass each condition that is set, while the search text needs to occur in just
// one of name, email and legal name, in any letter case. With the filter on Active and the search
// "ltd", a suspended "North Ltd" drops out at the status test and an active one stays through its
// name. The order of all_ is kept.
void CompaniesPage::apply_filters() {
    const QString search = search_input_->text().trimmed().toLower();
    const QString status = status_filter_->currentData().toString();
    const QString license = license_filter_->currentData().toString();
    const bool hide_archived = hide_archived_->isChecked();
    visible_.clear();
    for (const auto& company : all_) {
        // The switch wins over the status filter: while it is on, choosing Archived gives an empty
        // result.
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
    show_filter_outcome(total_label_, status_label_, visible_.size(), all_.size(),
                        QStringLiteral("Компании по выбранным условиям не найдены."));
}

void CompaniesPage::reset_filters() {
    {
        // The blockers keep the setters below from running apply_filters once for each control
        // that changes. They end with this inner block, and the one call after it filters with all
        // the defaults in place.
        const QSignalBlocker b(status_filter_), c(license_filter_), d(hide_archived_);
        clear_search(search_input_);
        status_filter_->setCurrentIndex(0);
        license_filter_->setCurrentIndex(0);
        // The default is on, so a reset hides archived companies again.
        hide_archived_->setChecked(true);
    }
    apply_filters();
}

void CompaniesPage::fill_table() {
    // Held until the method returns, so it covers the whole loop. The table has sorting on, under
    // which QTableWidget may move a row as soon as its cell in the sorted column is set.
    const TableFill fill(table_);
    table_->setRowCount(static_cast<int>(visible_.size()));
    for (int row = 0; row < static_cast<int>(visible_.size()); ++row) {
        const CompanyDto& company = visible_[static_cast<std::size_t>(row)];
        const QString id = q(company.company_id.to_string());
        // The cells follow the COLUMN_ constants in order. The date cell gets the instant as well
        // as its text, because date texts compared letter by letter need not follow the order in
        // time.
        set_record_row(table_, row, id,
                       {new QTableWidgetItem(q(company.name)), new QTableWidgetItem(q(company.email)),
                        new QTableWidgetItem(display_value(enum_value(company.license_type))),
                        status_cell(display_value(enum_value(company.status)), status_colour(company.status)),
                        new InstantTableItem(local_time_text(company.created_at), company.created_at)});
    }
}

// Finds the company by id and not by row number, which changes with sorting. A row outside the
// table has no cell and ends quietly, as does a cell without an id; an id that by_id_ does not
// hold makes the page ask for a reload.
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
    // A copy and not a reference into by_id_: archiving from within the dialog calls refresh,
    // which clears by_id_ while edit_company is still running.
    const CompanyDto company = found->second;
    edit_company(company);
}

// A dialog given up ends this without a request. A failed request leaves the list as it was, but
// the typed values go with the dialog.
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

// Two ways lead out with a change. Save is handled here with an update; the archive button sends
// its own request while the dialog is still open and then rejects it. The update below is skipped
// in that case because run_dialog gives false for a rejected dialog.
void CompaniesPage::edit_company(const CompanyDto& company) {
    EditCompanyDialog dialog(company, this);
    auto* archive = styled_button(QStringLiteral("Archive Company"), "secondaryButton", &dialog);
    archive->setObjectName("secondaryButton");
    if (company.status == CompanyStatus::ARCHIVED) {
        archive->setText(QStringLiteral("Already Archived"));
        archive->setEnabled(false);
    }
    dialog.insert_above_buttons(archive);
    // The dialog is the connection's context, so the connection ends with it and the captured
    // reference is not used after the dialog is gone. archive_company gets the dialog's own copy
    // of the company, which a refresh does not touch.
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

// Runs while the edit dialog is open, so its question and messages take that dialog as parent. A
// refusal or a failed request leaves the dialog open with the typed changes; success closes it and
// drops them.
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
    // Rejected and not accepted: accepting would make edit_company send the form's values,
    // including the status still selected there, and so could undo the archiving.
    dialog.reject();
    refresh();
}

}  // namespace quorvel::desktop
