/*
 * Shows a company's SIP providers in one table and the selected provider's accounts in a second,
 * and sends the user's changes to the backend. Building the widgets comes first; a reload then
 * caches the providers, the filter turns the cache into rows, and the account section is fetched
 * for whichever provider is selected. Column zero of both tables carries the row's id, which leads
 * from a selection back to its cached record. Code that refills a table blocks that table's
 * signals, so the follow-up step has to be called explicitly. A successful action reloads from the
 * backend instead of patching rows.
 */
#include "desktop/ui/sip_telephony_page.hpp"

#include <QtCore/QDateTime>
#include <QtCore/QSignalBlocker>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QTableWidget>
#include <QtWidgets/QVBoxLayout>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "desktop/api/backend_client.hpp"
#include "desktop/ui/dialog_runner.hpp"
#include "desktop/ui/management_layout.hpp"
#include "desktop/ui/message_box_service.hpp"
#include "desktop/ui/page_support.hpp"
#include "desktop/ui/sip_dialogs.hpp"

namespace quorvel::desktop {

namespace {

// Both overloads read the bytes as UTF-8. The view overload passes the size along because a
// string_view need not end in a null character.
QString q(const std::string& text) { return QString::fromStdString(text); }
QString q(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// Stands wherever an optional value is absent, so that an empty cell is not mistaken for a loading
// fault.
const QString DASH = QStringLiteral("—");
// Room for a few rows of each table however small the window.
constexpr int MINIMUM_TABLE_HEIGHT = 190;
const QString NO_PROVIDER_HEADING = QStringLiteral("SIP Accounts — выберите провайдера");
const QString RUNTIME_PROMPT = QStringLiteral("Выберите SIP-аккаунт, чтобы увидеть runtime-состояние регистрации.");

// "registered" reads "Registered", "company_administrator" reads "Company Administrator".
QString title_cased(std::string_view value) {
    // Letters after the first are lowered too, so "ACTIVE" gives "Active". Two underscores in a
    // row leave an empty word, which is skipped here but still joined, so both spaces survive.
    QStringList words = q(value).replace(QLatin1Char('_'), QLatin1Char(' ')).split(QLatin1Char(' '));
    for (QString& word : words) {
        if (!word.isEmpty()) word = word.left(1).toUpper() + word.mid(1).toLower();
    }
    return words.join(QLatin1Char(' '));
}

// A time as the server sent it, in the offset it carried, never converted.
QString format_sent_time(const DateTime& time, bool with_seconds) {
    // Qt counts in milliseconds, so finer fractions are cut off. The offset goes in as seconds:
    // 09:30:15 UTC with an offset of 10800 reads 12:30:15, whatever the time zone of this
    // computer.
    const auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(time.utc.time_since_epoch());
    const QDateTime moment = QDateTime::fromMSecsSinceEpoch(since_epoch.count(), Qt::OffsetFromUTC,
                                                            static_cast<int>(time.offset.count()));
    // A moment Qt cannot represent is shown as the ISO text instead of an empty cell.
    if (!moment.isValid()) return q(time.to_iso());
    return moment.toString(with_seconds ? QStringLiteral("dd.MM.yyyy HH:mm:ss") : QStringLiteral("dd.MM.yyyy HH:mm"));
}

QPushButton* button(const QString& text, QWidget* parent) { return styled_button(text, "secondaryButton", parent); }

QTableWidgetItem* cell(const QString& text) { return new QTableWidgetItem(text); }

// Gives the id behind the table's current row, which is the current cell's row and not the
// selection as such. There is none when no row is current, when column zero has no item, or when
// the stored text does not parse as a Uuid. Both fill routines must therefore store the id under
// Qt::UserRole in column zero.
std::optional<Uuid> row_id(const QTableWidget* t) {
    const int row = t->currentRow();
    if (row < 0 || !t->item(row, 0)) return std::nullopt;
    Uuid id;
    if (!Uuid::try_parse(t->item(row, 0)->data(Qt::UserRole).toString().toStdString(), id)) return std::nullopt;
    return id;
}

// Registration comes first, calls second, and each falls back to the general transport when it has
// no own value. A provider on X that sets only a call transport of Y reads "X / Y"; one that sets
// neither reads "X / X".
QString effective_transports(const SipProviderDto& provider) {
    const auto upper = [](SipTransport transport) { return q(enum_value(transport)).toUpper(); };
    return upper(provider.registration_transport.value_or(provider.transport)) + QStringLiteral(" / ") +
           upper(provider.call_transport.value_or(provider.transport));
}

QString optional_time(const std::optional<DateTime>& time) { return time ? format_sent_time(*time, true) : DASH; }

}  // namespace

SipTelephonyPage::SipTelephonyPage(std::shared_ptr<BackendClient> backend_client, const Uuid& company_id,
                                   QWidget* parent)
    : QWidget(parent), client_(std::move(backend_client)), company_id_(company_id) {
    // Tests the member, since the parameter has just been moved from. The check stands before
    // build and reload because reload calls through the pointer. The first load runs inside the
    // constructor, and a backend Error there is shown as a message and does not stop the page from
    // being created.
    if (!client_) throw TypeError("backend_client must be an instance of BackendClient.");
    build();
    reload();
}

void SipTelephonyPage::build() {
    // Two tables with their buttons outgrow a small window: the page scrolls instead of squeezing them.
    auto* layout = new QVBoxLayout(scrolling_body(this));
    layout->setContentsMargins(30, 28, 30, 28);
    layout->setSpacing(16);

    ManagementHeading heading = management_heading(this, QStringLiteral("SIP & Telephony"),
                                                   QStringLiteral("Внешние SIP-провайдеры, АТС и SIP-учётные записи"));
    heading.summary->hide();
    refresh_ = styled_button(QStringLiteral("Обновить"), "secondaryButton", this);
    add_provider_ = styled_button(QStringLiteral("Добавить провайдера"), "primaryButton", this);
    heading.row->addWidget(refresh_);
    heading.row->addWidget(add_provider_);
    layout->addLayout(heading.row);

    layout->addWidget(section_heading(QStringLiteral("SIP Providers"), this));

    const FilterPanel filters = filter_panel(this);
    search_ = desktop::search_field(QStringLiteral("Поиск по имени, host, URI..."), filters.frame);
    status_ = filter_choice(filters.frame);
    // The invalid QVariant means no status filter: apply_filter tests isValid before comparing.
    // The data of the other entries must equal the text enum_value gives for a status, or that
    // entry would match no provider.
    status_->addItem(QStringLiteral("Все статусы"), QVariant());
    status_->addItem(QStringLiteral("Active"), QStringLiteral("active"));
    status_->addItem(QStringLiteral("Suspended"), QStringLiteral("suspended"));
    status_->addItem(QStringLiteral("Archived"), QStringLiteral("archived"));
    filters.row->addWidget(search_, 1);
    filters.row->addWidget(status_);
    layout->addWidget(filters.frame);

    // The headers must stay in the order in which provider_cells returns its texts, as cells are
    // placed by position alone.
    const TablePanel providers =
        table_panel(this, QString(), {"Provider", "Endpoint", "Transport", "Registration", "Status", "Updated"}, 2);
    provider_table_ = providers.table;
    provider_table_->setMinimumHeight(MINIMUM_TABLE_HEIGHT);
    layout->addWidget(providers.frame, 1);

    auto* provider_buttons = new QHBoxLayout;
    provider_buttons->addStretch(1);
    edit_provider_ = button(QStringLiteral("Изменить провайдера"), this);
    activate_provider_ = button(QStringLiteral("Активировать"), this);
    suspend_provider_ = button(QStringLiteral("Приостановить"), this);
    archive_provider_ = button(QStringLiteral("Архивировать"), this);
    for (auto* b : {edit_provider_, activate_provider_, suspend_provider_, archive_provider_}) {
        provider_buttons->addWidget(b);
    }
    layout->addLayout(provider_buttons);

    account_heading_ = section_heading(NO_PROVIDER_HEADING, this);
    account_heading_->setStyleSheet(account_heading_->styleSheet() + QStringLiteral(" margin-top: 8px;"));
    layout->addWidget(account_heading_);

    // These eight headers pair by position with the texts of account_cells. "Connection" is at
    // index 6, counted from zero, and fill_account_table hangs its tooltip on that index, so
    // moving a column means changing all three places.
    const TablePanel accounts = table_panel(
        this, QStringLiteral("SIP-аккаунты принадлежат выбранному провайдеру и доступны компании."),
        {"Account", "Username", "Auth username", "Registration", "Auto-connect", "Status", "Connection", "Updated"},
        3);
    // Sits in the panel's hint row, apart from the other account buttons, but is switched on and
    // off together with them by set_account_controls.
    add_account_ = styled_button(QStringLiteral("Добавить аккаунт"), "primaryButton", accounts.frame);
    accounts.hint_row->addWidget(add_account_);
    account_table_ = accounts.table;
    account_table_->setMinimumHeight(MINIMUM_TABLE_HEIGHT);
    layout->addWidget(accounts.frame, 1);

    runtime_line_ = new QLabel(RUNTIME_PROMPT, this);
    runtime_line_->setWordWrap(true);
    runtime_line_->setStyleSheet(QStringLiteral("color: #9ca3af; padding: 8px 2px;"));
    layout->addWidget(runtime_line_);

    // Eight buttons do not fit one row of the smallest window: two rows of four, right-aligned.
    auto* account_buttons = new QVBoxLayout;
    QHBoxLayout* account_row = nullptr;
    edit_account_ = button(QStringLiteral("Изменить аккаунт"), this);
    change_secret_ = button(QStringLiteral("Сменить пароль"), this);
    test_ = button(QStringLiteral("Проверить"), this);
    register_ = button(QStringLiteral("Подключить"), this);
    unregister_ = button(QStringLiteral("Отключить"), this);
    activate_account_ = button(QStringLiteral("Активировать"), this);
    suspend_account_ = button(QStringLiteral("Приостановить"), this);
    archive_account_ = button(QStringLiteral("Архивировать"), this);
    int placed = 0;
    for (auto* b : {edit_account_, change_secret_, test_, register_, unregister_, activate_account_,
                    suspend_account_, archive_account_}) {
        // The counter is 0 and 4 when a new row is due, so eight buttons give two rows. The first
        // pass always creates a row, which is why account_row is never null when a button is
        // added. The leading stretch pushes the buttons to the right.
        if (placed++ % 4 == 0) {
            account_row = new QHBoxLayout;
            account_row->addStretch(1);
            account_buttons->addLayout(account_row);
        }
        account_row->addWidget(b);
    }
    layout->addLayout(account_buttons);
    // No provider has been loaded yet, so there is nothing an account button could act on.
    set_account_controls(false);

    // Signals are connected only after every widget exists. Adding the first entry to an empty
    // combo box changes its current index, and an earlier connection would run filter_providers
    // before the provider table was created.
    connect(refresh_, &QPushButton::clicked, this, &SipTelephonyPage::reload);
    connect(add_provider_, &QPushButton::clicked, this, &SipTelephonyPage::add_provider);
    connect(search_, &QLineEdit::textChanged, this, &SipTelephonyPage::filter_providers);
    connect(status_, &QComboBox::currentIndexChanged, this, &SipTelephonyPage::filter_providers);
    // A change of provider selection fetches that provider's accounts. Code that rebuilds or
    // reselects rows blocks this signal, otherwise a single refill could send several rounds of
    // requests.
    connect(provider_table_, &QTableWidget::itemSelectionChanged, this, &SipTelephonyPage::reload_accounts);
    connect(provider_table_, &QTableWidget::cellDoubleClicked, this, &SipTelephonyPage::edit_provider);
    connect(edit_provider_, &QPushButton::clicked, this, &SipTelephonyPage::edit_provider);
    // The state buttons share one method and differ in the client call they hand over; the flag is
    // true just for archiving, which asks for confirmation first.
    connect(activate_provider_, &QPushButton::clicked, this,
            [this] { change_provider_state(&BackendClient::activate_sip_provider, false); });
    connect(suspend_provider_, &QPushButton::clicked, this,
            [this] { change_provider_state(&BackendClient::suspend_sip_provider, false); });
    connect(archive_provider_, &QPushButton::clicked, this,
            [this] { change_provider_state(&BackendClient::archive_sip_provider, true); });
    connect(add_account_, &QPushButton::clicked, this, &SipTelephonyPage::add_account);
    // Selecting an account sends no request: the line is written from the registration records
    // fetched with the account list.
    connect(account_table_, &QTableWidget::itemSelectionChanged, this, &SipTelephonyPage::update_runtime_line);
    connect(account_table_, &QTableWidget::cellDoubleClicked, this, &SipTelephonyPage::edit_account);
    connect(edit_account_, &QPushButton::clicked, this, &SipTelephonyPage::edit_account);
    connect(change_secret_, &QPushButton::clicked, this, &SipTelephonyPage::change_secret);
    connect(test_, &QPushButton::clicked, this, &SipTelephonyPage::test_registration);
    connect(register_, &QPushButton::clicked, this, &SipTelephonyPage::register_account);
    connect(unregister_, &QPushButton::clicked, this, &SipTelephonyPage::unregister_account);
    connect(activate_account_, &QPushButton::clicked, this,
            [this] { change_account_state(&BackendClient::activate_sip_account, false); });
    connect(suspend_account_, &QPushButton::clicked, this,
            [this] { change_account_state(&BackendClient::suspend_sip_account, false); });
    connect(archive_account_, &QPushButton::clicked, this,
            [this] { change_account_state(&BackendClient::archive_sip_account, true); });
}

// ---- loading ----

void SipTelephonyPage::set_account_controls(bool enabled) {
    for (auto* b : {add_account_, edit_account_, change_secret_, test_, register_, unregister_, activate_account_,
                    suspend_account_, archive_account_}) {
        b->setEnabled(enabled);
    }
}

// The flag is set before the buttons are touched, and reload_accounts reads it as well: in the
// middle of a reload it keeps the account buttons disabled. When the page is free again, they come
// back only if a provider is shown.
void SipTelephonyPage::set_busy(bool busy) {
    busy_ = busy;
    for (auto* b : {refresh_, add_provider_, edit_provider_, activate_provider_, suspend_provider_,
                    archive_provider_}) {
        b->setEnabled(!busy);
    }
    set_account_controls(!busy && shown_provider_id_.has_value());
}

// Fetches the providers, rebuilds the table, makes sure some row is selected and then loads the
// accounts. If the provider request throws, the assignment never happens, so the old list and rows
// stay on screen. The busy state is lifted after the catch, so a failed request leaves the buttons
// usable.
void SipTelephonyPage::reload() {
    set_busy(true);
    try {
        providers_ = client_->list_sip_providers(company_id_).items;
        apply_filter();
        // Falls back to the first row when the earlier provider is gone, hidden by the filter, or
        // there was none. The signal is blocked because reload_accounts follows anyway; without
        // the blocker the accounts would be fetched twice.
        if (!selected_provider() && provider_table_->rowCount() > 0) {
            const QSignalBlocker blocker(provider_table_);
            provider_table_->selectRow(0);
        }
        reload_accounts();
    } catch (const Error& error) {
        show_error(error);
    }
    set_busy(false);
}

// Selects the row that carries this id and leaves the selection alone when no row does, for
// instance when the filter hides the provider. Signals are blocked, so the account section does
// not follow by itself: the caller must see that reload_accounts runs afterwards.
void SipTelephonyPage::select_provider(const Uuid& provider_id) {
    const QSignalBlocker blocker(provider_table_);
    const QString id = q(provider_id.to_string());
    for (int row = 0; row < provider_table_->rowCount(); ++row) {
        if (provider_table_->item(row, 0)->data(Qt::UserRole).toString() == id) {
            provider_table_->selectRow(row);
            return;
        }
    }
}

// Rebuilds the provider rows from the cached list without a request. It leaves the account section
// untouched, so both callers go on to reload_accounts.
void SipTelephonyPage::apply_filter() {
    // Must be read before the rows are removed, because the id lives in the table's own items.
    const auto remembered = row_id(provider_table_);
    const std::string query = text::lower(search_->text().trimmed().toStdString());
    const QVariant status = status_->currentData();

    const QSignalBlocker blocker(provider_table_);
    provider_table_->clearSelection();
    // row_id goes by the current cell, so clearing the selection alone would not be enough to
    // leave the table without a chosen provider.
    provider_table_->setCurrentCell(-1, -1);
    provider_table_->setRowCount(0);
    for (const SipProviderDto& provider : providers_) {
        if (status.isValid() && q(enum_value(provider.status)) != status.toString()) continue;
        if (!query.empty()) {
            // The fields are joined with spaces and searched as one lowered text, so a query may
            // run across two neighbouring fields: name "Main" and host "pbx1" are found by "main
            // pbx1". An absent realm or proxy adds no text of its own.
            const std::string searchable =
                text::lower(text::join({provider.name, provider.host, provider.endpoint, provider.sip_uri,
                                        provider.realm.value_or(""), provider.outbound_proxy.value_or("")},
                                       " "));
            if (searchable.find(query) == std::string::npos) continue;
        }
        const int row = provider_table_->rowCount();
        provider_table_->insertRow(row);
        const QStringList texts = provider_cells(provider);
        for (int column = 0; column < texts.size(); ++column) provider_table_->setItem(row, column, cell(texts[column]));
        // Comes after the cells are set, since item(row, 0) does not exist before that. Without
        // this id the row could be seen but not acted on.
        provider_table_->item(row, 0)->setData(Qt::UserRole, q(provider.provider_id.to_string()));
    }
    // A provider the filter hides is no longer selected: nothing may act on a row the user cannot see.
    if (remembered) select_provider(*remembered);
}

// Unlike reload, this does not fall back to the first row: when the filter hides the selected
// provider, the page is left with none selected.
void SipTelephonyPage::filter_providers() {
    apply_filter();
    // The account section follows the table: the selected provider's accounts, or none.
    reload_accounts();
}

// Empties the two caches together with the rows, so that no row is left without its record. The
// blocked signal means the runtime line is not refreshed here; the callers do that themselves.
void SipTelephonyPage::clear_accounts() {
    accounts_.clear();
    registrations_.clear();
    const QSignalBlocker blocker(account_table_);
    account_table_->setRowCount(0);
}

// Brings the account section in line with the selected provider. With none selected it empties the
// section and disables its buttons; otherwise it sends one request for the accounts and one more
// per account for its registration. It may run inside reload or on its own after a selection or an
// account action.
void SipTelephonyPage::reload_accounts() {
    const auto provider = selected_provider();
    if (!provider) {
        shown_provider_id_.reset();
        clear_accounts();
        account_heading_->setText(NO_PROVIDER_HEADING);
        set_account_controls(false);
        update_runtime_line();
        return;
    }
    // Recorded before the request, so the section counts as belonging to this provider even if its
    // list fails to load. An account can then still be added, while the other account actions find
    // no row to act on.
    shown_provider_id_ = provider->provider_id;
    account_heading_->setText(QStringLiteral("SIP Accounts — ") + q(provider->name));
    // Inside reload the page is busy, so this disables the buttons, and set_busy(false) enables
    // them at the end.
    set_account_controls(!busy_);
    try {
        accounts_ = client_->list_sip_accounts(provider->provider_id).items;
        // emplace does not replace an existing key. Without this clear, an account would keep the
        // state from an earlier load, and a record that can no longer be fetched would go on being
        // shown.
        registrations_.clear();
        for (const SipAccountDto& account : accounts_) {
            try {
                registrations_.emplace(account.account_id, client_->get_sip_registration(account.account_id));
            } catch (const Error&) {
                // Shown as "Unknown"; one account's missing record says nothing about the others.
            }
        }
        fill_account_table();
    } catch (const Error& error) {
        clear_accounts();
        update_runtime_line();
        show_error(error);
    }
}

// Rebuilds the rows from accounts_ and registrations_, which must both be loaded by now. The
// selected account is kept by id; after a switch to another provider the remembered id matches no
// row, and none is selected.
void SipTelephonyPage::fill_account_table() {
    const auto remembered = row_id(account_table_);
    {
        const QSignalBlocker blocker(account_table_);
        account_table_->setRowCount(0);
        for (const SipAccountDto& account : accounts_) {
            const int row = account_table_->rowCount();
            account_table_->insertRow(row);
            const auto found = registrations_.find(account.account_id);
            // Null when the registration request failed. account_cells then writes "Unknown", and
            // the row gets no tooltip.
            const SipRegistrationDto* registration = found == registrations_.end() ? nullptr : &found->second;
            const QStringList texts = account_cells(account, registration);
            for (int column = 0; column < texts.size(); ++column) account_table_->setItem(row, column, cell(texts[column]));
            account_table_->item(row, 0)->setData(Qt::UserRole, q(account.account_id.to_string()));
            if (registration) {
                account_table_->item(row, 6)->setToolTip(runtime_description(account, *registration).join(QLatin1Char('\n')));
            }
            // The signal is still blocked at this point, so the runtime line is updated once after
            // the loop, when all rows are in place.
            if (remembered && *remembered == account.account_id) account_table_->selectRow(row);
        }
    }
    update_runtime_line();
}

QStringList SipTelephonyPage::provider_cells(const SipProviderDto& provider) {
    return {q(provider.name),
            q(provider.endpoint),
            effective_transports(provider),
            provider.registration_required ? QStringLiteral("Required") : QStringLiteral("Not required"),
            title_cased(enum_value(provider.status)),
            format_sent_time(provider.updated_at, false)};
}

QStringList SipTelephonyPage::account_cells(const SipAccountDto& account, const SipRegistrationDto* registration) {
    QString registration_text = account.registration_enabled ? QStringLiteral("Enabled") : QStringLiteral("Disabled");
    // Added to either wording, so an account that has registration enabled but no stored secret
    // reads "Enabled (no secret)".
    if (!account.has_secret) registration_text += QStringLiteral(" (no secret)");
    return {q(account.name),
            q(account.username),
            account.auth_username ? q(*account.auth_username) : DASH,
            registration_text,
            account.auto_connect ? QStringLiteral("On") : QStringLiteral("Off"),
            title_cased(enum_value(account.status)),
            registration ? title_cased(enum_value(registration->state)) : QStringLiteral("Unknown"),
            format_sent_time(account.updated_at, false)};
}

QStringList SipTelephonyPage::runtime_description(const SipAccountDto& account, const SipRegistrationDto& registration) {
    // The outcome has three states: an absent value means there is no test result, which is not
    // the same as a failed test. With no test time either, the line reads "Last test: Not tested ·
    // —".
    QString last_test = QStringLiteral("Not tested");
    if (registration.last_test_succeeded) {
        last_test = *registration.last_test_succeeded ? QStringLiteral("Succeeded") : QStringLiteral("Failed");
    }
    // One entry per line in the tooltip; update_runtime_line joins the same entries with bars into
    // a single text.
    return {
        QStringLiteral("Account: ") + q(account.name),
        QStringLiteral("Auto-connect: ") + (account.auto_connect ? QStringLiteral("On") : QStringLiteral("Off")),
        QStringLiteral("Connection: ") + title_cased(enum_value(registration.state)),
        QStringLiteral("Last error: ") + (registration.last_error ? q(*registration.last_error) : DASH),
        QStringLiteral("Last test: ") + last_test + QStringLiteral(" · ") + optional_time(registration.last_test_at),
        QStringLiteral("Registered at: ") + optional_time(registration.registered_at),
        QStringLiteral("Runtime updated: ") + format_sent_time(registration.updated_at, true),
    };
}

// Has three outcomes: the prompt when no account is selected, a short line when its registration
// record is missing, such as "Desk · Auto-connect: On · Connection: Unknown", and the full
// description otherwise.
void SipTelephonyPage::update_runtime_line() {
    const auto account = selected_account();
    if (!account) {
        runtime_line_->setText(RUNTIME_PROMPT);
        return;
    }
    const auto found = registrations_.find(account->account_id);
    if (found == registrations_.end()) {
        runtime_line_->setText(q(account->name) + QStringLiteral(" · Auto-connect: ") +
                               (account->auto_connect ? QStringLiteral("On") : QStringLiteral("Off")) +
                               QStringLiteral(" · Connection: Unknown"));
        return;
    }
    runtime_line_->setText(runtime_description(*account, found->second).join(QStringLiteral("   |   ")));
}

// ---- selection ----

std::optional<SipProviderDto> SipTelephonyPage::selected_provider() const {
    // Returns a copy of the cached record, not a reference. Callers hold it while a dialog is
    // open, and it stays valid even if providers_ is replaced in the meantime.
    const auto id = row_id(provider_table_);
    if (!id) return std::nullopt;
    for (const auto& provider : providers_) {
        if (provider.provider_id == *id) return provider;
    }
    return std::nullopt;
}

// Gives the selected provider only if the account section was loaded for it. Between a silent
// reselection and the next reload_accounts the two can differ, and an account action would then
// pair one provider with another's accounts.
std::optional<SipProviderDto> SipTelephonyPage::shown_provider() const {
    const auto selected = selected_provider();
    if (!selected || !shown_provider_id_ || selected->provider_id != *shown_provider_id_) return std::nullopt;
    return selected;
}

// Looks only among the accounts of the last load, so the result belongs to the provider in
// shown_provider_id_, not necessarily to the one selected in the table.
std::optional<SipAccountDto> SipTelephonyPage::selected_account() const {
    const auto id = row_id(account_table_);
    if (!id) return std::nullopt;
    for (const auto& account : accounts_) {
        if (account.account_id == *id) return account;
    }
    return std::nullopt;
}

std::optional<SipProviderDto> SipTelephonyPage::provider_or_refuse() {
    auto provider = selected_provider();
    if (!provider) {
        message_boxes().show(MessageKind::information, this, QStringLiteral("SIP provider"),
                             QStringLiteral("Сначала выберите провайдера."));
    }
    return provider;
}

std::optional<SipAccountDto> SipTelephonyPage::account_or_refuse() {
    // Requires the section to match the selected provider before it looks at the account row.
    // Either failure leads to the same message, and callers just return on an empty result.
    auto account = shown_provider() ? selected_account() : std::nullopt;
    if (!account) {
        message_boxes().show(MessageKind::information, this, QStringLiteral("SIP account"),
                             QStringLiteral("Сначала выберите SIP-аккаунт."));
    }
    return account;
}

// Checks the cached account before a runtime request and tells the user why it is refused. An
// active status is needed in each case; enabled registration only where the caller asks for it.
bool SipTelephonyPage::runtime_allowed(const SipAccountDto& account, bool needs_registration) {
    if (account.status != SipAccountStatus::ACTIVE) {
        message_boxes().show(MessageKind::information, this, QStringLiteral("SIP registration"),
                             QStringLiteral("Runtime-регистрация доступна только для Active SIP-аккаунта."));
        return false;
    }
    if (needs_registration && !account.registration_enabled) {
        message_boxes().show(MessageKind::information, this, QStringLiteral("SIP registration"),
                             QStringLiteral("У этого SIP-аккаунта регистрация отключена."));
        return false;
    }
    return true;
}

void SipTelephonyPage::show_error(const std::exception& error) {
    message_boxes().show(MessageKind::critical, this, QStringLiteral("Backend API error"), request_failure_text(error));
}

// ---- provider actions ----

void SipTelephonyPage::add_provider() {
    // Declared outside the block because the id is needed after the dialog has been destroyed.
    // Cancelling and a failed request both return early, so it holds a value by the time it is
    // read.
    std::optional<SipProviderDto> created;
    {
        CreateSipProviderDialog dialog(this);
        if (!run_dialog(dialog)) return;
        const SipProviderFormValues v = dialog.values();
        try {
            // The values bind by position, and neighbours such as the proxy and the realm have the
            // same type, so swapping them would still compile.
            created = client_->create_sip_provider(CreateSipProviderData{company_id_, v.name, v.host, v.port,
                                                                         v.transport, v.registration_transport,
                                                                         v.call_transport, v.outbound_proxy, v.realm,
                                                                         v.registration_required});
        } catch (const Error& error) {
            show_error(error);
            return;
        }
    }
    // The reload keeps the earlier selection, so the new provider is selected afterwards and its
    // accounts are loaded explicitly. If the filter hides the new provider, the earlier selection
    // simply stays.
    reload();
    select_provider(created->provider_id);
    reload_accounts();
}

void SipTelephonyPage::edit_provider() {
    const auto provider = provider_or_refuse();
    if (!provider) return;
    {
        EditSipProviderDialog dialog(*provider, this);
        if (!run_dialog(dialog)) return;
        const SipProviderFormValues v = dialog.values();
        try {
            // The update carries the whole record, not just the changed fields. Should the form
            // hold no status, the provider's present one is sent, so the edit leaves it as it was.
            client_->update_sip_provider(provider->provider_id,
                                         UpdateSipProviderData{v.name, v.host, v.port, v.transport,
                                                               v.registration_transport, v.call_transport,
                                                               v.outbound_proxy, v.realm, v.registration_required,
                                                               v.status.value_or(provider->status)});
        } catch (const Error& error) {
            show_error(error);
            return;
        }
    }
    reload();
}

// Takes the client method to call, so activating, suspending and archiving share the same checks,
// error handling and reload. The returned record is not used, as the reload fetches the list
// again.
void SipTelephonyPage::change_provider_state(SipProviderDto (BackendClient::*operation)(const Uuid&) const,
                                             bool archive) {
    const auto provider = provider_or_refuse();
    if (!provider) return;
    if (archive && !message_boxes().ask(this, QStringLiteral("Archive SIP provider"),
                                        QStringLiteral("Архивировать «%1»?").arg(q(provider->name)))) {
        return;
    }
    try {
        ((*client_).*operation)(provider->provider_id);
    } catch (const Error& error) {
        show_error(error);
        return;
    }
    // The provider stays selected through the reload while it is still listed.
    reload();
}

// ---- account actions ----

void SipTelephonyPage::add_account() {
    // Uses the shown provider rather than the merely selected one, because the new account is
    // expected to appear in the section now on screen.
    const auto provider = shown_provider();
    if (!provider) {
        message_boxes().show(MessageKind::information, this, QStringLiteral("SIP provider"),
                             QStringLiteral("Сначала выберите провайдера."));
        return;
    }
    // Judged by the cached status, before the form opens, so the user does not fill it in for
    // nothing.
    if (provider->status != SipProviderStatus::ACTIVE) {
        message_boxes().show(MessageKind::warning, this, QStringLiteral("SIP account"),
                             QStringLiteral("Новый SIP-аккаунт можно создавать только для активного провайдера."));
        return;
    }
    {
        CreateSipAccountDialog dialog(this);
        if (!run_dialog(dialog)) return;
        SipAccountFormValues v = dialog.values();
        try {
            // Creation is given a plain string, so an empty secret field becomes an empty string
            // here, whereas the update in edit_account passes the optional on as it is.
            client_->create_sip_account(provider->provider_id,
                                        CreateSipAccountData{v.name, v.username, v.secret.value_or(""),
                                                             v.auth_username, v.from_user, v.outbound_caller_id,
                                                             v.registration_enabled});
        } catch (const Error& error) {
            show_error(error);
            return;
        }
    }
    // Runs after the block, when the dialog and the typed secret are gone. The account selected
    // before stays selected; the new one is not picked automatically.
    reload_accounts();
}

void SipTelephonyPage::edit_account() {
    const auto account = account_or_refuse();
    if (!account) return;
    {
        EditSipAccountDialog dialog(*account, this);
        if (!run_dialog(dialog)) return;
        SipAccountFormValues v = dialog.values();
        try {
            // The secret comes last here but third in the creation data. An empty field is passed
            // as no value, which keeps "not typed" distinct from a typed secret.
            client_->update_sip_account(account->account_id,
                                        UpdateSipAccountData{v.name, v.username, v.auth_username, v.from_user,
                                                             v.outbound_caller_id, v.registration_enabled, v.secret});
        } catch (const Error& error) {
            show_error(error);
            return;
        }
    }
    reload_accounts();
}

void SipTelephonyPage::change_secret() {
    const auto account = account_or_refuse();
    if (!account) return;
    {
        ChangeSipAccountSecretDialog dialog(*account, this);
        if (!run_dialog(dialog)) return;
        try {
            // The secret goes from the dialog straight into the call and is not kept in a variable
            // of this method.
            client_->change_sip_account_secret(account->account_id, dialog.secret());
        } catch (const Error& error) {
            show_error(error);
            return;
        }
    }
    // The reload also refreshes the "(no secret)" note in the Registration column. The
    // confirmation comes last and speaks of the change alone: if the reload fails, its error is
    // shown first and the secret has been changed all the same.
    reload_accounts();
    message_boxes().show(MessageKind::information, this, QStringLiteral("SIP password"),
                         QStringLiteral("SIP secret обновлён."));
}

void SipTelephonyPage::test_registration() {
    const auto account = account_or_refuse();
    if (!account || !runtime_allowed(*account, true)) return;
    SipRegistrationDto registration;
    try {
        registration = client_->test_sip_registration(account->account_id);
    } catch (const Error& error) {
        show_error(error);
        return;
    }
    QString text;
    // A failed test can arrive as an ordinary reply, not only as an exception. A reply without an
    // outcome counts as not passed, and the backend's own error text is preferred over the general
    // wording.
    if (registration.last_test_succeeded.value_or(false)) {
        text = QStringLiteral("Проверка runtime прошла успешно.");
    } else {
        text = registration.last_error ? q(*registration.last_error) : QStringLiteral("Проверка не пройдена.");
    }
    message_boxes().show(MessageKind::information, this, QStringLiteral("SIP connection test"), text);
    reload_accounts();
}

void SipTelephonyPage::register_account() {
    const auto account = account_or_refuse();
    if (!account || !runtime_allowed(*account, true)) return;
    SipRegistrationDto registration;
    try {
        registration = client_->register_sip_account_runtime(account->account_id);
    } catch (const Error& error) {
        show_error(error);
        return;
    }
    // The message shows the state exactly as enum_value spells it, for example "registered", while
    // the table shows the same state as "Registered".
    message_boxes().show(MessageKind::information, this, QStringLiteral("SIP registration"),
                         QStringLiteral("SIP-аккаунт подключён. Состояние: %1.").arg(q(enum_value(registration.state))));
    reload_accounts();
}

void SipTelephonyPage::unregister_account() {
    const auto account = account_or_refuse();
    // Passes false so that an account whose registration has since been switched off can still be
    // disconnected; only the active status is required.
    if (!account || !runtime_allowed(*account, false)) return;
    SipRegistrationDto registration;
    try {
        registration = client_->unregister_sip_account_runtime(account->account_id);
    } catch (const Error& error) {
        show_error(error);
        return;
    }
    message_boxes().show(MessageKind::information, this, QStringLiteral("SIP registration"),
                         QStringLiteral("SIP-аккаунт отключён. Состояние: %1.").arg(q(enum_value(registration.state))));
    reload_accounts();
}

// The account counterpart of change_provider_state. It reloads just the account section, so the
// provider rows and their selection are not touched.
void SipTelephonyPage::change_account_state(SipAccountDto (BackendClient::*operation)(const Uuid&) const,
                                            bool archive) {
    const auto account = account_or_refuse();
    if (!account) return;
    if (archive && !message_boxes().ask(this, QStringLiteral("Archive SIP account"),
                                        QStringLiteral("Архивировать «%1»?").arg(q(account->name)))) {
        return;
    }
    try {
        ((*client_).*operation)(account->account_id);
    } catch (const Error& error) {
        show_error(error);
        return;
    }
    reload_accounts();
}

}  // namespace quorvel::desktop
