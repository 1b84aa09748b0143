/*
 * Lets a company administrator invite employees, see the invitations already made and cancel
 * pending ones. The dialog only collects and checks input; the page opens it through run_dialog(),
 * sends its data through the client and reports the outcome in a message box. Each successful
 * change ends in refresh(), which loads the whole list again and rebuilds the records, the id
 * lookup, the table and the counters together. The cancel button follows the table's selection,
 * which is resolved by invitation id and not by row number. Requests are plain blocking calls, and
 * their errors are caught in the method that makes them.
 */
#include "desktop/ui/invitations_page.hpp"

#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QFormLayout>
#include <QtWidgets/QFrame>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QSpinBox>
#include <QtWidgets/QTableWidget>
#include <QtWidgets/QVBoxLayout>
#include <algorithm>
#include <array>

#include "desktop/api/backend_api_error.hpp"
#include "desktop/api/invitation_client.hpp"
#include "desktop/ui/dialog_runner.hpp"
#include "desktop/ui/management_layout.hpp"
#include "desktop/ui/message_box_service.hpp"
#include "desktop/ui/page_support.hpp"

namespace quorvel::desktop {

namespace {

// The first part is the label shown, the second the role stored with the combo box entry. These
// three are the only roles the dialog offers.
const std::array<std::pair<const char*, PlatformUserRole>, 3> INVITATION_ROLE_OPTIONS = {{
    {"Company Administrator", PlatformUserRole::COMPANY_ADMINISTRATOR},
    {"Supervisor", PlatformUserRole::SUPERVISOR},
    {"Operator", PlatformUserRole::OPERATOR},
}};

QString q(const std::string& text) { return QString::fromStdString(text); }
// Text form of an enum member. The length is passed explicitly, so the text need not end in a null
// character.
template <typename E>
QString value_of(E member) {
    const auto text = enum_value(member);
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QColor status_colour(InvitationStatus status) {
    switch (status) {
        case InvitationStatus::PENDING: return QColor(Qt::yellow);
        case InvitationStatus::ACCEPTED: return QColor(Qt::green);
        case InvitationStatus::CANCELLED: return QColor(Qt::gray);
        // Expired invitations end up here, as would any status added later without a case of its
        // own.
        default: return QColor(Qt::red);
    }
}

}  // namespace

// ---- the dialog -------------------------------------------------------------------------------

CreateInvitationDialog::CreateInvitationDialog(const Uuid& company_id, QWidget* parent)
    : QDialog(parent), company_id_(company_id) {
    setWindowTitle(QStringLiteral("Пригласить сотрудника"));
    setModal(true);
    setMinimumWidth(520);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(28, 28, 28, 28);
    column->setSpacing(18);
    column->addWidget(styled_label(QStringLiteral("Новое приглашение"), "pageTitle", this));
    auto* about = styled_label(
        QStringLiteral("На указанный email будет отправлена ссылка для регистрации сотрудника в вашей компании."),
        "pageDescription", this);
    about->setWordWrap(true);
    column->addWidget(about);

    auto* form = new QFormLayout;
    form->setSpacing(14);
    email_input_ = new QLineEdit(this);
    email_input_->setObjectName("loginInput");
    email_input_->setClearButtonEnabled(true);
    email_input_->setPlaceholderText(QStringLiteral("operator@company.com"));
    role_input_ = new QComboBox(this);
    role_input_->setObjectName("loginInput");
    // The role's text value travels as item data, so get_data() can turn it back into the enum
    // without depending on the label.
    for (const auto& [label, role] : INVITATION_ROLE_OPTIONS) role_input_->addItem(label, value_of(role));
    lifetime_input_ = new QSpinBox(this);
    lifetime_input_->setObjectName("loginInput");
    // In hours: from 1 hour up to 720, which is 30 days. The preset 72 is 3 days.
    lifetime_input_->setRange(1, 720);
    lifetime_input_->setValue(72);
    lifetime_input_->setSuffix(QStringLiteral(" ч."));
    form->addRow(QStringLiteral("Email"), email_input_);
    form->addRow(QStringLiteral("Role"), role_input_);
    form->addRow(QStringLiteral("Срок действия"), lifetime_input_);
    column->addLayout(form);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    cancel_button_ = styled_button(QStringLiteral("Отмена"), "secondaryButton", this);
    send_button_ = styled_button(QStringLiteral("Отправить приглашение"), "primaryButton", this);
    send_button_->setDefault(true);
    buttons->addWidget(cancel_button_);
    buttons->addWidget(send_button_);
    column->addLayout(buttons);
    connect(cancel_button_, &QPushButton::clicked, this, &QDialog::reject);
    // Sending goes through the check instead of straight to accept(), so the dialog cannot be
    // accepted from this button with a malformed email.
    connect(send_button_, &QPushButton::clicked, this, [this] { validate_and_accept(); });
    email_input_->setFocus();
}

// Surrounding spaces are ignored, so an email of spaces alone counts as empty. On a problem the
// method returns without accepting: the dialog stays open and the input is kept for correction.
void CreateInvitationDialog::validate_and_accept() {
    const QString email = email_input_->text().trimmed().toLower();
    QString problem;
    if (email.isEmpty()) {
        problem = QStringLiteral("Введите email сотрудника.");
    } else if (!looks_like_email(email)) {
        problem = QStringLiteral("Введите корректный email.");
    }
    if (!problem.isEmpty()) {
        message_boxes().show(MessageKind::warning, this, QStringLiteral("Некорректные данные"), problem);
        return;
    }
    accept();
}

// Reads the inputs as they are now and checks nothing itself, so it is meant to be called after
// the dialog was accepted.
CreateInvitationData CreateInvitationDialog::get_data() const {
    return CreateInvitationData{company_id_, email_input_->text().trimmed().toStdString(),
                                enum_from_value<PlatformUserRole>(role_input_->currentData().toString().toStdString()),
                                lifetime_input_->value()};
}

// ---- the page ---------------------------------------------------------------------------------

InvitationsPage::InvitationsPage(const InvitationClient& invitation_client, const Uuid& company_id, QWidget* parent)
    : QWidget(parent), client_(invitation_client), company_id_(company_id) {
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(18);

    ManagementHeading heading = management_heading(this, QStringLiteral("Invitations"),
                                                   QStringLiteral("Приглашения сотрудников в текущую компанию"));
    total_label_ = heading.summary;
    refresh_button_ = styled_button(QStringLiteral("Обновить"), "secondaryButton", this);
    invite_button_ = styled_button(QStringLiteral("Пригласить сотрудника"), "primaryButton", this);
    heading.row->addWidget(refresh_button_);
    heading.row->addWidget(invite_button_);
    root->addLayout(heading.row);

    root->addLayout(counter_row({QStringLiteral("Pending"), QStringLiteral("Accepted"), QStringLiteral("Cancelled"),
                                 QStringLiteral("Expired")},
                                counts_));

    const TablePanel panel = table_panel(this, QStringLiteral("Выберите активное приглашение, чтобы отменить его."),
                                         {QStringLiteral("Email"), QStringLiteral("Role"), QStringLiteral("Status"),
                                          QStringLiteral("Expires"), QStringLiteral("Created")},
                                         1);
    cancel_button_ = styled_button(QStringLiteral("Отменить приглашение"), "secondaryButton", panel.frame);
    cancel_button_->setEnabled(false);
    panel.hint_row->addWidget(cancel_button_);
    status_label_ = panel.status;
    table_ = panel.table;
    sort_after_first_header_press(table_);
    root->addWidget(panel.frame, 1);

    connect(refresh_button_, &QPushButton::clicked, this, [this] { refresh(); });
    connect(invite_button_, &QPushButton::clicked, this, [this] { invite(); });
    connect(cancel_button_, &QPushButton::clicked, this, [this] { cancel_selected(); });
    connect(table_, &QTableWidget::itemSelectionChanged, this, [this] { update_cancel_button(); });

    // The first load happens during construction, so it has to come after every widget that
    // refresh() touches has been created. Although refresh() is virtual, a call from the
    // constructor runs this class's version.
    refresh();
}

// The cancel button is left out because its state depends on the selected invitation, which
// update_cancel_button() decides.
void InvitationsPage::set_loading(bool loading) {
    for (QWidget* control : std::initializer_list<QWidget*>{table_, refresh_button_, invite_button_}) {
        control->setEnabled(!loading);
    }
}

// Loads the list and replaces everything shown. Both outcomes must end with set_loading(false), or
// the table and buttons would stay disabled.
void InvitationsPage::refresh() {
    set_loading(true);
    status_label_->setText(QStringLiteral("Загрузка приглашений..."));
    status_label_->show();
    InvitationList list;
    try {
        list = client_.list_invitations(company_id_);
    } catch (const Error& error) {
        // A failed load empties the page rather than leaving old rows beside the error, since
        // those could still be picked for cancelling.
        invitations_.clear();
        by_id_.clear();
        fill_table();
        status_label_->setText(QStringLiteral("Не удалось загрузить приглашения: ") + request_failure_text(error));
        total_label_->setText(QStringLiteral("Backend error"));
        show_counts(counts_, {});
        set_loading(false);
        return;
    }
    invitations_ = std::move(list.items);
    by_id_.clear();
    // The lookup holds copies keyed by the id's text, the same text fill_table() gives to the
    // rows. If an id came twice, emplace would keep the first record.
    for (const auto& invitation : invitations_) by_id_.emplace(q(invitation.invitation_id.to_string()), invitation);
    fill_table();
    // The status's numeric value is the index, so the enum must keep the values 0 to 3 in the
    // order of the counter titles: pending, accepted, cancelled, expired. Two pending invitations
    // and one expired give 2, 0, 0, 1.
    std::vector<int> counts(4, 0);
    for (const auto& invitation : invitations_) ++counts[static_cast<std::size_t>(invitation.status)];
    show_counts(counts_, counts);
    // This is the total reported by the backend, not the number of rows received.
    total_label_->setText(QStringLiteral("Всего приглашений: ") + QString::number(list.total));
    if (invitations_.empty()) {
        status_label_->setText(QStringLiteral("Приглашений пока нет."));
    } else {
        status_label_->hide();
    }
    set_loading(false);
}

void InvitationsPage::fill_table() {
    // Only pointers are sorted, so the records are not copied and invitations_ keeps the order
    // received. They stay valid because the vector does not change during this method.
    std::vector<const InvitationDto*> newest_first;
    for (const auto& invitation : invitations_) newest_first.push_back(&invitation);
    // Later creation times come first: 10:00, 12:00, 11:00 is shown as 12:00, 11:00, 10:00. Being
    // stable, the sort leaves invitations with equal times in the order received.
    std::stable_sort(newest_first.begin(), newest_first.end(), [](const InvitationDto* a, const InvitationDto* b) {
        return a->created_at.utc > b->created_at.utc;
    });
    {
        // The inner block ends the life of this guard before the selection is cleared and the
        // button updated.
        const TableFill fill(table_);
        table_->setRowCount(static_cast<int>(newest_first.size()));
        for (int row = 0; row < static_cast<int>(newest_first.size()); ++row) {
            const InvitationDto& invitation = *newest_first[static_cast<std::size_t>(row)];
            // The id passed here is what selected() later reads back from the first column.
            set_record_row(
                table_, row, q(invitation.invitation_id.to_string()),
                {new QTableWidgetItem(q(invitation.email)),
                 new QTableWidgetItem(display_value(enum_value(invitation.role))),
                 status_cell(display_value(enum_value(invitation.status)), status_colour(invitation.status)),
                 new InstantTableItem(local_time_text(invitation.expires_at), invitation.expires_at),
                 new InstantTableItem(local_time_text(invitation.created_at), invitation.created_at)});
        }
    }
    table_->clearSelection();
    // Called directly because clearing a selection that is already empty sends no change signal,
    // and the button could then keep its old state.
    update_cancel_button();
}

// Goes from the selected cell to its row, then to the id in column 0 and the record. Using the id
// keeps the result right after the table was sorted by another column. Gives nothing when no row
// is selected or the id is unknown; otherwise a copy, which stays valid if a refresh replaces the
// records.
std::optional<InvitationDto> InvitationsPage::selected() const {
    const QList<QTableWidgetItem*> items = table_->selectedItems();
    if (items.isEmpty()) return std::nullopt;
    const QTableWidgetItem* email_cell = table_->item(items.front()->row(), 0);
    if (!email_cell) return std::nullopt;
    const auto found = by_id_.find(email_cell->data(Qt::UserRole).toString());
    if (found == by_id_.end()) return std::nullopt;
    return found->second;
}

void InvitationsPage::update_cancel_button() {
    const auto invitation = selected();
    cancel_button_->setEnabled(invitation && invitation->is_pending);
}

void InvitationsPage::invite() {
    // The dialog lives on the stack until this method returns, so its inputs can still be read
    // after it has closed.
    CreateInvitationDialog dialog(company_id_, this);
    // run_dialog() gives a bool; the comparison works because true converts to 1, the value of
    // Accepted.
    if (run_dialog(dialog) != QDialog::Accepted) return;
    // Blocks a second invitation while this one is being sent. Both outcomes enable the button
    // again before their message box opens.
    invite_button_->setEnabled(false);
    CreatedInvitation created;
    try {
        created = client_.create_invitation(dialog.get_data());
    } catch (const Error& error) {
        invite_button_->setEnabled(true);
        message_boxes().show(MessageKind::critical, this, QStringLiteral("Invitation failed"),
                             QStringLiteral("Не удалось создать приглашение:\n\n") + request_failure_text(error));
        return;
    }
    invite_button_->setEnabled(true);
    const QString address = q(created.registration_url);
    // The address is copied before the message box appears, so the text saying it is in the
    // clipboard is already true.
    QGuiApplication::clipboard()->setText(address);
    message_boxes().show(MessageKind::information, this, QStringLiteral("Приглашение отправлено"),
                         QStringLiteral("Приглашение успешно создано.\n\n"
                                        "Письмо отправлено сотруднику через настроенный SMTP.\n\n"
                                        "Регистрационная ссылка также скопирована в буфер обмена:\n\n") +
                             address);
    refresh();
}

void InvitationsPage::cancel_selected() {
    // A copy is held across the message boxes below, so the invitation asked about is the one that
    // gets cancelled.
    const auto invitation = selected();
    if (!invitation) return;
    // The button is disabled for such invitations, but this method is public and can be called
    // without it.
    if (!invitation->is_pending) {
        message_boxes().show(MessageKind::information, this, QStringLiteral("Invitation unavailable"),
                             QStringLiteral("Это приглашение уже недоступно."));
        return;
    }
    if (!message_boxes().ask(this, QStringLiteral("Отмена приглашения"),
                             QStringLiteral("Отменить приглашение для ") + q(invitation->email) + QStringLiteral("?"))) {
        return;
    }
    try {
        client_.cancel_invitation(invitation->invitation_id);
    } catch (const Error& error) {
        message_boxes().show(MessageKind::critical, this, QStringLiteral("Cancellation failed"),
                             QStringLiteral("Не удалось отменить приглашение:\n\n") + request_failure_text(error));
        // After a failure the list is left as it was; only a successful cancellation loads it
        // again.
        return;
    }
    message_boxes().show(MessageKind::information, this, QStringLiteral("Invitation cancelled"),
                         QStringLiteral("Приглашение успешно отменено."));
    refresh();
}

}  // namespace quorvel::desktop
