/*
 * Lists the employees of one or all companies in a filtered table and opens a card to view, edit
 * or archive one of them. A refresh loads companies and users together, rebuilds the company
 * filter and the counters, then filters the users into the rows on screen; a double click leads
 * from the row's stored id back to the record and its card. The session, read once in the page's
 * constructor, decides whose users are requested and which cards can be edited. The card only
 * collects and checks input: the page sends the update or the archive request and reloads after a
 * success.
 */
#include "desktop/ui/users_page.hpp"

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
#include <algorithm>
#include <array>

#include "common/text.hpp"
#include "desktop/api/backend_client.hpp"
#include "desktop/ui/dialog_runner.hpp"
#include "desktop/ui/management_layout.hpp"
#include "desktop/ui/message_box_service.hpp"
#include "desktop/ui/page_support.hpp"
#include "desktop/ui/role_windows.hpp"

namespace quorvel::desktop {

namespace {

// Fills both the card's status list and the page's status filter, in this order. The item data is
// the enum's text, not the position, so reordering the entries changes only what is shown.
const std::array<std::pair<const char*, PlatformUserStatus>, 3> STATUS_OPTIONS = {{
    {"Active", PlatformUserStatus::ACTIVE},
    {"Suspended", PlatformUserStatus::SUSPENDED},
    {"Archived", PlatformUserStatus::ARCHIVED},
}};

// The roles a super administrator may assign, also used for the page's role filter. A user whose
// role is not listed still opens correctly, because the card adds the missing role itself.
RoleOptions all_role_options() {
    return {{QStringLiteral("Company Administrator"), PlatformUserRole::COMPANY_ADMINISTRATOR},
            {QStringLiteral("Supervisor"), PlatformUserRole::SUPERVISOR},
            {QStringLiteral("Operator"), PlatformUserRole::OPERATOR}};
}

// What a company administrator may assign. The administrator role is left out, so this list cannot
// be used to promote an employee to it.
RoleOptions company_managed_role_options() {
    return {{QStringLiteral("Supervisor"), PlatformUserRole::SUPERVISOR},
            {QStringLiteral("Operator"), PlatformUserRole::OPERATOR}};
}

// Reads the std::string as UTF-8, which is how names and ids pass from the DTOs to the widgets.
QString q(const std::string& text) { return QString::fromStdString(text); }
template <typename E>
QString value_of(E member) {
    // The length is passed along with the pointer, so the text need not end in a null byte. The
    // result serves as item data in the lists and is what the filters compare, so both sides must
    // come from this helper.
    const auto text = enum_value(member);
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The object name picks the sheet's QComboBox#loginInput rule; without it the list would have the
// plain Fusion look.
QComboBox* choice(QWidget* parent) {
    auto* combo = new QComboBox(parent);
    combo->setObjectName("loginInput");
    return combo;
}

QLineEdit* text_input(const QString& placeholder, QWidget* parent) {
    auto* input = new QLineEdit(parent);
    input->setObjectName("loginInput");
    input->setPlaceholderText(placeholder);
    input->setClearButtonEnabled(true);
    return input;
}

// The default branch takes archived users and would also take any status added later, which then
// shows grey until it gets its own case.
QColor status_colour(PlatformUserStatus status) {
    switch (status) {
        case PlatformUserStatus::ACTIVE: return QColor(Qt::green);
        case PlatformUserStatus::SUSPENDED: return QColor(Qt::yellow);
        default: return QColor(Qt::gray);
    }
}

QString refusal_paragraph(const std::optional<int>& status) {
    // An error without an HTTP status becomes 0, which matches no case and ends in the general
    // sentence, as does a status such as 500.
    switch (status.value_or(0)) {
        case 403: return QStringLiteral("Недостаточно прав для выполнения операции или действие запрещено.");
        case 404: return QStringLiteral("Пользователь или связанная учётная запись не найдены.");
        case 409: return QStringLiteral("Изменение невозможно. Проверьте email, роль, статус и компанию.");
        case 422: return QStringLiteral("Backend отклонил введённые данные.");
        default: return QStringLiteral("Не удалось выполнить запрос.");
    }
}

}  // namespace

// ---- the user card ----------------------------------------------------------------------------

EditPlatformUserDialog::EditPlatformUserDialog(const PlatformUserDto& user, const std::vector<CompanyDto>& companies,
                                               const RoleOptions& role_options, bool company_locked, bool read_only,
                                               const QString& reason, QWidget* parent)
    : QDialog(parent), user_(user), read_only_(read_only) {
    setWindowTitle(QStringLiteral("User Details"));
    setModal(true);
    setMinimumWidth(540);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(28, 28, 28, 28);
    column->setSpacing(18);
    column->addWidget(styled_label(QStringLiteral("User Details"), "pageTitle", this));
    auto* about = styled_label(QStringLiteral("Изменение имени, email, роли и статуса сотрудника."), "pageDescription",
                               this);
    about->setWordWrap(true);
    column->addWidget(about);
    // The reason is shown only on a locked card; on an editable one the argument is ignored and no
    // label is created.
    if (read_only_) {
        reason_label_ = styled_label(reason, "pageDescription", this);
        reason_label_->setWordWrap(true);
        column->addWidget(reason_label_);
    }

    const QString own_company = q(user_.company_id.to_string());
    company_input_ = choice(this);
    for (const auto& company : companies) {
        // Employees cannot be moved into an archived company, so it is neither offered nor
        // counted.
        if (company.status == CompanyStatus::ARCHIVED) continue;
        company_input_->addItem(q(company.name), q(company.company_id.to_string()));
        ++offered_companies_;
    }
    // The list must end up on the employee's own company. Left on its first entry, a save would
    // move the employee to another company without anyone choosing it.
    if (!select_data(company_input_, own_company)) {
        // The employee's company is shown even when it is not offered (archived, or not loaded).
        QString name = QStringLiteral("Unknown company");
        for (const auto& company : companies) {
            if (company.company_id == user_.company_id) name = q(company.name);
        }
        // This entry is not added to offered_companies_. With an archived company as the only one
        // loaded, the list shows one entry while the count stays 0, and saving is refused.
        company_input_->addItem(name, own_company);
        company_input_->setCurrentIndex(company_input_->count() - 1);
    }
    name_input_ = text_input(QStringLiteral("Employee name"), this);
    name_input_->setText(q(user_.name));
    email_input_ = text_input(QStringLiteral("operator@company.com"), this);
    email_input_->setText(q(user_.email));
    role_input_ = choice(this);
    for (const auto& [label, role] : role_options) role_input_->addItem(label, value_of(role));
    // A role outside the offered ones is appended and selected. A company administrator who opens
    // another administrator is offered only Supervisor and Operator, so without this the card
    // would show Supervisor.
    if (!select_data(role_input_, value_of(user_.role))) {
        role_input_->addItem(display_value(enum_value(user_.role)), value_of(user_.role));
        role_input_->setCurrentIndex(role_input_->count() - 1);
    }
    status_input_ = choice(this);
    for (const auto& [label, status] : STATUS_OPTIONS) status_input_->addItem(label, value_of(status));
    select_data(status_input_, value_of(user_.status));

    // The company needs both conditions: it stays locked for a company administrator even on a
    // card whose other fields can be edited.
    company_input_->setEnabled(!company_locked && !read_only_);
    // The element type is spelled out because the fields have different pointer types, from which
    // the loop could not deduce a common one.
    for (QWidget* field : std::initializer_list<QWidget*>{name_input_, email_input_, role_input_, status_input_}) {
        field->setEnabled(!read_only_);
    }

    auto* form = new QFormLayout;
    form->setSpacing(14);
    form->addRow(QStringLiteral("Company"), company_input_);
    form->addRow(QStringLiteral("Name"), name_input_);
    form->addRow(QStringLiteral("Email"), email_input_);
    form->addRow(QStringLiteral("Role"), role_input_);
    form->addRow(QStringLiteral("Status"), status_input_);
    column->addLayout(form);

    // The button only emits archive_requested. Asking for confirmation and calling the backend is
    // left to the page, which owns the client and the list to reload.
    if (!read_only_) {
        archive_button_ = styled_button(QStringLiteral("Archive User"), "secondaryButton", this);
        column->addWidget(archive_button_);
        connect(archive_button_, &QPushButton::clicked, this, &EditPlatformUserDialog::archive_requested);
    }

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    cancel_button_ = styled_button(QStringLiteral("Cancel"), "secondaryButton", this);
    // On a locked card the same button reads Close and is wired to reject below, so closing it
    // does not count as a confirmed edit.
    save_button_ = styled_button(read_only_ ? QStringLiteral("Close") : QStringLiteral("Save"), "primaryButton", this);
    buttons->addWidget(cancel_button_);
    buttons->addWidget(save_button_);
    column->addLayout(buttons);
    connect(cancel_button_, &QPushButton::clicked, this, &QDialog::reject);
    if (read_only_) {
        cancel_button_->hide();
        connect(save_button_, &QPushButton::clicked, this, &QDialog::reject);
    } else {
        connect(save_button_, &QPushButton::clicked, this, [this] { validate_and_accept(); });
    }
}

// Stops at the first problem, so one message is shown at a time. Name and email are trimmed before
// the checks, just as they are when the data is collected.
void EditPlatformUserDialog::validate_and_accept() {
    const QString name = name_input_->text().trimmed();
    const QString email = email_input_->text().trimmed();
    QString problem;
    if (offered_companies_ == 0) {
        problem = QStringLiteral("Нет доступной активной компании.");
    } else if (character_count(name) < 2) {
        problem = QStringLiteral("Имя пользователя должно содержать минимум 2 символа.");
    } else if (character_count(name) > 120) {
        problem = QStringLiteral("Имя пользователя не может быть длиннее 120 символов.");
    } else if (!looks_like_email(email)) {
        problem = QStringLiteral("Введите корректный email.");
    }
    // Returning without accept() keeps the card open with everything typed so far.
    if (!problem.isEmpty()) {
        message_boxes().show(MessageKind::warning, this, QStringLiteral("Invalid user data"), problem);
        return;
    }
    accept();
}

// Reads the widgets directly, so it can be called after the card has closed, as long as the object
// exists. A disabled company list still yields its current entry, so the company is part of every
// update. The ids and enum texts come from item data filled in the constructor, not from the
// visible labels.
UpdatePlatformUserData EditPlatformUserDialog::get_update_data() const {
    UpdatePlatformUserData data;
    data.company_id = Uuid::parse(company_input_->currentData().toString().toStdString());
    data.name = name_input_->text().trimmed().toStdString();
    data.email = email_input_->text().trimmed().toStdString();
    data.role = enum_from_value<PlatformUserRole>(role_input_->currentData().toString().toStdString());
    data.status = enum_from_value<PlatformUserStatus>(status_input_->currentData().toString().toStdString());
    return data;
}

// ---- the page ---------------------------------------------------------------------------------

UsersPage::UsersPage(const BackendClient& backend_client, const UserSession& session, QWidget* parent)
    : QWidget(parent), client_(backend_client), session_(session) {
    const std::string role = RoleControlCenter::normalize_role(session_.role);
    // Either the flag or the normalised role name is enough to be treated as super administrator.
    is_super_admin_ = session_.is_super_admin || role == "super_administrator";
    can_manage_ = is_super_admin_ || role == "company_administrator";
    const std::string company = text::strip(session_.company_id);
    // A blank company id is allowed and leaves own_company_ empty. Text that is present but not a
    // UUID throws before any widget is built, so no half-made page appears.
    if (!company.empty()) {
        Uuid parsed;
        if (!Uuid::try_parse(company, parsed)) throw ValueError("Session contains invalid company_id.");
        own_company_ = parsed;
    }

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(18);

    ManagementHeading heading = management_heading(
        this, QStringLiteral("Users"),
        can_manage_ ? QStringLiteral("Управление сотрудниками компаний") : QStringLiteral("Просмотр сотрудников компании"),
        {QStringLiteral("Новые сотрудники добавляются через раздел Invitations.")});
    total_label_ = heading.summary;
    refresh_button_ = styled_button(QStringLiteral("Обновить"), "secondaryButton", this);
    heading.row->addWidget(refresh_button_);
    root->addLayout(heading.row);

    // The three captions must stand in the order of the status enum's values, because refresh()
    // hands over counts indexed by those values.
    root->addLayout(counter_row({QStringLiteral("Active"), QStringLiteral("Suspended"), QStringLiteral("Archived")},
                                counters_));

    const FilterPanel filters = filter_panel(this);
    search_input_ = search_field(QStringLiteral("Поиск по имени, email или компании"), filters.frame);
    search_input_->setMinimumWidth(180);
    company_filter_ = filter_choice(filters.frame);
    role_filter_ = filter_choice(filters.frame);
    // Added without item data. Its currentData() turns into an empty string, which apply_filters()
    // reads as no restriction; the status list works the same way.
    role_filter_->addItem(QStringLiteral("Все роли"));
    for (const auto& [label, value] : all_role_options()) role_filter_->addItem(label, value_of(value));
    status_filter_ = filter_choice(filters.frame);
    status_filter_->addItem(QStringLiteral("Все статусы"));
    for (const auto& [label, value] : STATUS_OPTIONS) status_filter_->addItem(label, value_of(value));
    hide_archived_ = hide_archived_switch(filters.frame);
    reset_button_ = styled_button(QStringLiteral("Сбросить"), "secondaryButton", filters.frame);
    filters.row->addWidget(search_input_, 1);
    filters.second_row->addWidget(company_filter_);
    filters.second_row->addWidget(role_filter_);
    filters.second_row->addWidget(status_filter_);
    filters.second_row->addWidget(hide_archived_);
    filters.second_row->addStretch(1);
    filters.second_row->addWidget(reset_button_);
    root->addWidget(filters.frame);

    const TablePanel panel = table_panel(this,
                                         can_manage_ ? QStringLiteral("Двойной клик открывает карточку редактирования.")
                                                     : QStringLiteral("Двойной клик открывает карточку в режиме просмотра."),
                                         {QStringLiteral("Name"), QStringLiteral("Company"), QStringLiteral("Email"),
                                          QStringLiteral("Role"), QStringLiteral("Status"), QStringLiteral("Created")},
                                         3);
    status_label_ = panel.status;
    table_ = panel.table;
    sort_after_first_header_press(table_);
    root->addWidget(panel.frame, 1);

    // Connected after the role and status lists are filled: the first entry added to an empty list
    // changes its index and would already run apply_filters().
    connect(refresh_button_, &QPushButton::clicked, this, [this] { refresh(); });
    connect(reset_button_, &QPushButton::clicked, this, [this] { reset_filters(); });
    connect(search_input_, &QLineEdit::textChanged, this, [this] { apply_filters(); });
    connect(company_filter_, &QComboBox::currentIndexChanged, this, [this] { apply_filters(); });
    connect(role_filter_, &QComboBox::currentIndexChanged, this, [this] { apply_filters(); });
    connect(status_filter_, &QComboBox::currentIndexChanged, this, [this] { apply_filters(); });
    connect(hide_archived_, &QCheckBox::toggled, this, [this] { apply_filters(); });
    connect(table_, &QTableWidget::cellDoubleClicked, this, [this](int row, int) { open_row(row); });

    // The requests run inside this call, so when the constructor returns the page shows either the
    // loaded users or the failure text.
    refresh();
}

void UsersPage::set_loading(bool loading) {
    for (QWidget* control :
         std::initializer_list<QWidget*>{table_, search_input_, role_filter_, status_filter_, hide_archived_}) {
        control->setEnabled(!loading);
    }
    // The administrator's own company stays chosen and locked once it has been listed.
    if (is_super_admin_) company_filter_->setEnabled(!loading);
}

// Both lists are fetched into locals first, so nothing stored changes until both requests have
// succeeded. If either one fails, the users, the rows and the counters are emptied together, while
// the companies and their filter keep the last loaded state.
void UsersPage::refresh() {
    set_loading(true);
    status_label_->setText(QStringLiteral("Загрузка пользователей..."));
    status_label_->show();

    CompanyList companies;
    PlatformUserList users;
    try {
        companies = client_.list_companies();
        // A super administrator asks without a company and so is not limited to one; everyone else
        // asks for the company of the session.
        users = client_.list_platform_users(is_super_admin_ ? std::nullopt : own_company_);
    } catch (const Error& error) {
        // The id map is cleared with the vectors, so no record from the previous load can still be
        // looked up.
        users_.clear();
        shown_.clear();
        users_by_id_.clear();
        table_->setRowCount(0);
        status_label_->setText(QStringLiteral("Не удалось загрузить пользователей: ") + request_failure_text(error));
        total_label_->setText(QStringLiteral("Backend error"));
        show_counts(counters_, {});
        set_loading(false);
        return;
    }
    companies_.clear();
    for (auto& company : companies.items) {
        // A company administrator, supervisor or operator keeps just the own company from the
        // answer. Without a company in the session there is nothing to compare with and the list
        // is kept whole.
        if (is_super_admin_ || !own_company_ || company.company_id == *own_company_) companies_.push_back(company);
    }
    companies_by_id_.clear();
    // Keyed by the id as text, because table cells and list entries carry text too. If an id came
    // twice, emplace would keep the first record.
    for (const auto& company : companies_) companies_by_id_.emplace(q(company.company_id.to_string()), company);
    users_ = std::move(users.items);
    users_by_id_.clear();
    for (const auto& user : users_) users_by_id_.emplace(q(user.user_id.to_string()), user);
    // Has to come after companies_ is replaced and before apply_filters(), which reads the choice
    // this leaves. No signal comes from the rebuild, so the filtering is started explicitly
    // further down.
    rebuild_company_filter();
    // The loading text goes first, because apply_filters() passes this same label on for its
    // message about an empty result.
    status_label_->hide();
    std::vector<int> counts(3, 0);
    // Counts the loaded users, not the filtered ones, so the figures stay put while filters
    // change. Three users, two active and one archived, give 2, 0, 1. The status value is the
    // index, so it must stay below the vector's size of 3.
    for (const auto& user : users_) ++counts[static_cast<std::size_t>(user.status)];
    show_counts(counters_, counts);
    apply_filters();
    set_loading(false);
}

void UsersPage::rebuild_company_filter() {
    // Clearing and refilling would emit an index change at several points, each running
    // apply_filters() against a half-built list.
    const QSignalBlocker quiet(company_filter_);
    // Must be read before clear(), which drops the current entry and its data.
    const QVariant remembered = company_filter_->currentData();
    company_filter_->clear();
    // Pointers into companies_ are sorted instead of copies; they stay valid because the vector is
    // not changed within this method.
    std::vector<const CompanyDto*> sorted;
    for (const auto& company : companies_) sorted.push_back(&company);
    if (is_super_admin_) {
        company_filter_->addItem(QStringLiteral("Все компании"));
        // Case is ignored, so "alpha" comes before "Beta". The stable sort leaves companies with
        // equal names in the order the backend sent them.
        std::stable_sort(sorted.begin(), sorted.end(), [](const CompanyDto* a, const CompanyDto* b) {
            return q(a->name).toLower() < q(b->name).toLower();
        });
    }
    for (const CompanyDto* company : sorted) {
        company_filter_->addItem(q(company->name), q(company->company_id.to_string()));
    }
    if (!is_super_admin_) {
        // If the own company was not listed, the list stays empty and its data reads as an empty
        // string, so no company restriction applies to the loaded users.
        if (company_filter_->count() > 0) {
            company_filter_->setCurrentIndex(0);
            company_filter_->setEnabled(false);
        }
        return;
    }
    // The entry for all companies has no data, so having chosen it before leads back to index 0.
    // The same happens when the remembered company is missing from the new list.
    if (!remembered.isValid() || !select_data(company_filter_, remembered)) company_filter_->setCurrentIndex(0);
}

// Looks in the loaded companies first, then falls back to the session's company name for users of
// the own company, and only then gives the placeholder. Table and search both use it, so a search
// finds exactly the company name that is displayed.
QString UsersPage::company_name_of(const PlatformUserDto& user) const {
    const auto found = companies_by_id_.find(q(user.company_id.to_string()));
    if (found != companies_by_id_.end()) return q(found->second.name);
    if (own_company_ && user.company_id == *own_company_ && !session_.company_name.empty()) {
        return q(session_.company_name);
    }
    return QStringLiteral("Unknown company");
}

// Rebuilds shown_ from users_ on each change and sends no request. A user has to pass every active
// filter, whereas the search text needs to occur in just one of name, email and company.
void UsersPage::apply_filters() {
    const QString search = search_input_->text().trimmed().toLower();
    const QString company = company_filter_->currentData().toString();
    const QString role = role_filter_->currentData().toString();
    const QString status = status_filter_->currentData().toString();
    const bool hide_archived = hide_archived_->isChecked();
    shown_.clear();
    for (const auto& user : users_) {
        // Tested ahead of the status choice, so archived employees appear only with the switch
        // off, even when Archived is the chosen status.
        if (hide_archived && user.status == PlatformUserStatus::ARCHIVED) continue;
        if (!company.isEmpty() && q(user.company_id.to_string()) != company) continue;
        if (!role.isEmpty() && value_of(user.role) != role) continue;
        if (!status.isEmpty() && value_of(user.status) != status) continue;
        // Both sides are lowercased: typing "NORTH" finds a user whose company is "Northwind" even
        // if neither name nor email contains it.
        if (!search.isEmpty() && !q(user.name).toLower().contains(search) &&
            !q(user.email).toLower().contains(search) && !company_name_of(user).toLower().contains(search)) {
            continue;
        }
        shown_.push_back(user);
    }
    fill_table();
    show_filter_outcome(total_label_, status_label_, shown_.size(), users_.size(),
                        QStringLiteral("Пользователи по выбранным условиям не найдены."));
}

void UsersPage::reset_filters() {
    {
        // With the signals of these controls blocked, resetting them leads to the one
        // apply_filters() call after the block instead of one per control that changes.
        const QSignalBlocker b(company_filter_), c(role_filter_), d(status_filter_),
            e(hide_archived_);
        clear_search(search_input_);
        // For everyone else the list holds at most the locked own company, so there is nothing to
        // reset.
        if (is_super_admin_) company_filter_->setCurrentIndex(0);
        role_filter_->setCurrentIndex(0);
        status_filter_->setCurrentIndex(0);
        hide_archived_->setChecked(true);
    }
    apply_filters();
}

void UsersPage::fill_table() {
    // Named so that the guard lives until the method ends; an unnamed temporary would be gone
    // before the first row is written.
    const TableFill fill(table_);
    table_->setRowCount(static_cast<int>(shown_.size()));
    for (int row = 0; row < static_cast<int>(shown_.size()); ++row) {
        const PlatformUserDto& user = shown_[static_cast<std::size_t>(row)];
        // The user id is stored with the row, and open_row() relies on it. The Created cell is
        // given the instant itself as well as its local text.
        set_record_row(table_, row, q(user.user_id.to_string()),
                       {new QTableWidgetItem(q(user.name)), new QTableWidgetItem(company_name_of(user)),
                        new QTableWidgetItem(q(user.email)), new QTableWidgetItem(display_value(enum_value(user.role))),
                        status_cell(display_value(enum_value(user.status)), status_colour(user.status)),
                        new InstantTableItem(local_time_text(user.created_at), user.created_at)});
    }
}

void UsersPage::open_row(int row) {
    // The row number is not used as an index into shown_, because sorting can put the table in
    // another order. A missing cell gives an empty id, which matches no user and ends in the
    // warning.
    const QTableWidgetItem* cell = table_->item(row, 0);
    const QString id = cell ? cell->data(Qt::UserRole).toString() : QString();
    const auto found = users_by_id_.find(id);
    if (found == users_by_id_.end()) {
        message_boxes().show(MessageKind::warning, this, QStringLiteral("User not found"),
                             QStringLiteral("Данные пользователя не найдены. Обновите список."));
        return;
    }
    // A copy, because archiving from the open card runs refresh(), which clears users_by_id_ while
    // open_card() is still working with the record.
    const PlatformUserDto user = found->second;
    open_card(user);
}

void UsersPage::open_card(const PlatformUserDto& user) {
    // The blank check comes first, so a session without a user id is not taken for the owner of
    // any record.
    const bool own_record =
        !text::strip(session_.platform_user_id).empty() && text::strip(session_.platform_user_id) == user.user_id.to_string();
    const bool archived = user.status == PlatformUserStatus::ARCHIVED;
    const bool protected_admin = !is_super_admin_ && user.role == PlatformUserRole::COMPANY_ADMINISTRATOR;
    // Any one of the four conditions locks the card. They can overlap, and the chain below names
    // only the first that applies: an administrator opening the own card is told about the own
    // account, not about protected administrators.
    const bool read_only = !can_manage_ || own_record || archived || protected_admin;
    QString reason;
    if (own_record) {
        reason = QStringLiteral("Нельзя изменять или архивировать собственную учётную запись.");
    } else if (archived) {
        reason = QStringLiteral("Архивированный сотрудник доступен только для просмотра.");
    } else if (protected_admin) {
        reason = QStringLiteral("Company Administrator не может изменять другого администратора компании.");
    } else if (!can_manage_) {
        reason = QStringLiteral("Текущая роль имеет доступ только к просмотру.");
    }
    EditPlatformUserDialog card(user, companies_, is_super_admin_ ? all_role_options() : company_managed_role_options(),
                                !is_super_admin_, read_only, reason, this);
    if (!read_only) {
        // The card lives on the stack and is captured by reference. Qt drops the connection when
        // the card is destroyed, so the lambda cannot run on a dead card.
        connect(&card, &EditPlatformUserDialog::archive_requested, this, [this, &card] { archive_from_card(card); });
    }
    // A card that was cancelled, closed, or rejected after archiving ends here, and only a
    // confirmed edit goes on to be saved.
    if (!run_dialog(card) || read_only) return;
    save_card(card);
}

// Runs once the card has closed but still exists, so its fields can be read. After a failure the
// table is left as it was; after a success it is reloaded, not patched in place.
void UsersPage::save_card(const EditPlatformUserDialog& card) {
    try {
        client_.update_platform_user(card.user().user_id, card.get_update_data());
    } catch (const Error& error) {
        show_failure(QStringLiteral("User update failed"), error);
        return;
    }
    message_boxes().show(MessageKind::information, this, QStringLiteral("User updated"),
                         QStringLiteral("Данные пользователя успешно обновлены."));
    refresh();
}

// Runs while the card is still open, so questions and warnings before the request use it as their
// parent. A refused confirmation or a failed request leaves the card open for further editing.
void UsersPage::archive_from_card(EditPlatformUserDialog& card) {
    const PlatformUserDto& user = card.user();
    // Repeats the own-account test right before the action instead of relying on the card having
    // been locked.
    if (!text::strip(session_.platform_user_id).empty() &&
        text::strip(session_.platform_user_id) == user.user_id.to_string()) {
        message_boxes().show(MessageKind::warning, &card, QStringLiteral("Action forbidden"),
                             QStringLiteral("Нельзя архивировать самого себя."));
        return;
    }
    const QString question = QStringLiteral("Архивировать пользователя «") + q(user.name) +
                             QStringLiteral("»?\n\nПосле архивирования вход в систему будет заблокирован.");
    if (!message_boxes().ask(&card, QStringLiteral("Archive user"), question)) return;
    try {
        client_.archive_platform_user(user.user_id);
    } catch (const Error& error) {
        show_failure(QStringLiteral("User archive failed"), error);
        return;
    }
    message_boxes().show(MessageKind::information, this, QStringLiteral("User archived"),
                         QStringLiteral("Пользователь перемещён в архив и больше не может войти."));
    // Rejected, not accepted: open_card() would otherwise go on to save the card's fields to the
    // user just archived.
    card.reject();
    refresh();
}

void UsersPage::show_failure(const QString& title, const Error& error) {
    // Only a BackendApiError carries a status. Any other error gets the general sentence, with its
    // own text below it: a 409 advises checking email, role, status and company, a failure without
    // a status just says the request did not succeed.
    const auto* refusal = dynamic_cast<const BackendApiError*>(&error);
    message_boxes().show(MessageKind::critical, this, title,
                         refusal_paragraph(refusal ? refusal->status_code() : std::nullopt) + QStringLiteral("\n\n") +
                             request_failure_text(error));
}

}  // namespace quorvel::desktop
