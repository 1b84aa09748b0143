/*
 * Dials outbound calls through a chosen SIP account and shows the call history, with at most one
 * tracked window per call. A reload fetches the accounts into options_ first and the calls into
 * calls_ second, because the table names accounts from options_. Table row n shows calls_[n], so a
 * change in the order or length of calls_ has to be followed by a render. Open windows are kept by
 * call id in windows_; their update signals patch calls_ without asking the server, and the
 * destruction of a window fetches the list again.
 */
#include "desktop/ui/calls_page.hpp"

#include <QtCore/QDateTime>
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

#include "common/errors.hpp"
#include "common/text.hpp"
#include "desktop/api/backend_client.hpp"
#include "desktop/call/call_controller.hpp"
#include "desktop/ui/call_texts.hpp"
#include "desktop/ui/call_window.hpp"
#include "desktop/ui/management_layout.hpp"
#include "desktop/ui/message_box_service.hpp"
#include "desktop/ui/page_support.hpp"

namespace quorvel::desktop {

namespace {

// The history keeps room for a few rows under the form; the page scrolls rather than squeeze it.
constexpr int CALL_HISTORY_SHORTEST = 220;

// The languages the server places calls in, by the code sent; each reads as on every other screen.
const char* const LANGUAGES[] = {"ru", "sk", "en", "de", "pl", "bg"};
// The first text is shown in the combo box, the second is the value sent to the server.
const std::pair<const char*, const char*> MODES[] = {{"Realtime", "realtime"}, {"Classic", "classic"}, {"AI Live", "ai_live"}};

// A missing key and a value that is not a string both give an empty string, so the caller needs
// one check for its fallback.
std::string item_text(const Json& item, const char* key) {
    const auto found = item.find(key);
    if (found == item.end() || !found->is_string()) return {};
    return text::strip(found->get<std::string>());
}

// Unlike item_text, this keeps a missing value apart from an empty one and leaves surrounding
// spaces in place; update_account_status strips the caller ID itself before showing it.
std::optional<std::string> item_optional_text(const Json& item, const char* key) {
    const auto found = item.find(key);
    if (found == item.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

}  // namespace

// The account id is the one field an option cannot do without: an item that is no object, or whose
// id does not parse, gives nullopt and load_accounts skips it. The other fields get a stand-by
// value. The id is read first because a nameless account takes it as its name. Status and
// registration state are casefolded here, so registration_label can compare with "active"
// directly.
std::optional<CallDialOption> CallDialOption::from_item(const Json& item) {
    if (!item.is_object()) return std::nullopt;
    const std::string id_text = item_text(item, "sip_account_id");
    Uuid id;
    if (id_text.empty() || !Uuid::try_parse(id_text, id)) return std::nullopt;
    CallDialOption option;
    option.sip_account_id = id;
    option.provider_id = item_optional_text(item, "provider_id");
    option.name = item_text(item, "name");
    if (option.name.empty()) option.name = id.to_string();
    option.username = item_text(item, "username");
    if (option.username.empty()) option.username = "—";
    option.outbound_caller_id = item_optional_text(item, "outbound_caller_id");
    option.status = text::casefold(item_text(item, "status"));
    if (option.status.empty()) option.status = "unknown";
    option.registration_state = text::casefold(item_text(item, "registration_state"));
    if (option.registration_state.empty()) option.registration_state = "offline";
    // The type is checked before get, so a missing flag, a null or the text "true" counts as not
    // registered instead of throwing.
    const auto registered = item.find("is_registered");
    option.is_registered = registered != item.end() && registered->is_boolean() && registered->get<bool>();
    return option;
}

// The widgets must exist before the first reload, which disables them, fills them and may show an
// error box while the page is still being constructed.
CallsPage::CallsPage(std::shared_ptr<BackendClient> backend_client, const Uuid& company_id, QWidget* parent,
                     bool allow_dial)
    : QWidget(parent), client_(std::move(backend_client)), company_id_(company_id), allow_dial_(allow_dial) {
    if (!client_) throw TypeError("backend_client must be an instance of BackendClient.");
    build();
    reload();
}

CallsPage::~CallsPage() {
    // Windows this page is the top level of go with it; their destruction must not call back into
    // a page that is already half gone.
    for (CallWindow* window : call_windows()) disconnect(window, nullptr, this, nullptr);
}

void CallsPage::build() {
    // The page scrolls once the form and a usable history are taller than the window.
    auto* layout = new QVBoxLayout(scrolling_body(this));
    layout->setContentsMargins(30, 28, 30, 28);
    layout->setSpacing(18);

    auto* header = page_header(QStringLiteral("Calls"), QStringLiteral("Исходящие звонки и история разговоров"), this);
    refresh_button_ = styled_button(QStringLiteral("Обновить"), "secondaryButton", this);
    connect(refresh_button_, &QPushButton::clicked, this, &CallsPage::reload);
    header->addWidget(refresh_button_);
    layout->addLayout(header);

    layout->addWidget(section_heading(QStringLiteral("Новый звонок"), this));
    auto* form = new QFormLayout;
    form->setVerticalSpacing(12);
    // The form's fields and the history wear the theme like every other page's.
    accounts_ = new QComboBox(this);
    accounts_->setObjectName("loginInput");
    accounts_->setMinimumWidth(360);
    form->addRow(QStringLiteral("SIP account"), accounts_);
    number_ = new QLineEdit(this);
    number_->setObjectName("loginInput");
    number_->setPlaceholderText(QStringLiteral("+421 900 123 456"));
    form->addRow(QStringLiteral("Номер"), number_);
    operator_language_ = new QComboBox(this);
    customer_language_ = new QComboBox(this);
    operator_language_->setObjectName("loginInput");
    customer_language_->setObjectName("loginInput");
    for (const char* code : LANGUAGES) {
        // The code goes in as item data beside the visible label; place_call reads the data, so a
        // label can change without altering what is sent.
        operator_language_->addItem(call_language_label(code), QString::fromUtf8(code));
        customer_language_->addItem(call_language_label(code), QString::fromUtf8(code));
    }
    // The two defaults have to differ, since place_call refuses a call whose languages are equal.
    select_data(operator_language_, QStringLiteral("ru"));
    select_data(customer_language_, QStringLiteral("de"));
    form->addRow(QStringLiteral("Язык оператора"), operator_language_);
    form->addRow(QStringLiteral("Язык собеседника"), customer_language_);
    mode_ = new QComboBox(this);
    mode_->setObjectName("loginInput");
    for (const auto& [label, value] : MODES) mode_->addItem(QString::fromUtf8(label), QString::fromUtf8(value));
    form->addRow(QStringLiteral("Режим перевода"), mode_);
    layout->addLayout(form);

    auto* actions = new QHBoxLayout;
    account_status_ = muted_label(QStringLiteral("SIP account: —"), this);
    actions->addWidget(account_status_, 1);
    call_button_ = new QPushButton(QStringLiteral("Позвонить"), this);
    call_button_->setObjectName("primaryButton");
    // The button starts disabled and is enabled by update_account_status once a usable account is
    // selected.
    call_button_->setEnabled(false);
    actions->addWidget(call_button_);
    layout->addLayout(actions);
    connect(call_button_, &QPushButton::clicked, this, &CallsPage::place_call);
    // Enter in the number field reaches place_call without passing through the call button, so its
    // disabled state does not stop this path; place_call checks dialling permission and
    // registration itself.
    connect(number_, &QLineEdit::returnPressed, this, &CallsPage::place_call);
    // Connected after account_status_ and call_button_ have been created, because the handler
    // writes to both.
    connect(accounts_, &QComboBox::currentIndexChanged, this, [this] { update_account_status(); });

    layout->addWidget(section_heading(QStringLiteral("Звонки"), this));
    // The seven columns match the indices 0 to 6 that write_row fills; a column added or moved
    // here has to be changed there too.
    table_ = new QTableWidget(0, 7, this);
    table_->setHorizontalHeaderLabels({QStringLiteral("Number"), QStringLiteral("Direction"), QStringLiteral("State"),
                                       QStringLiteral("SIP account"), QStringLiteral("Languages"), QStringLiteral("Mode"),
                                       QStringLiteral("Created")});
    style_management_table(table_);
    table_->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    // The number column takes the width left over once the others have been fitted to their
    // contents.
    table_->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    table_->setMinimumHeight(CALL_HISTORY_SHORTEST);
    layout->addWidget(table_, 1);
    connect(table_, &QTableWidget::itemSelectionChanged, this, &CallsPage::show_selected_call);
    connect(table_, &QTableWidget::cellDoubleClicked, this, [this](int, int) { open_selected_call(); });

    details_ = muted_label(QStringLiteral("Выберите звонок, чтобы увидеть детали."), this);
    details_->setWordWrap(true);
    details_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(details_);
}

// Leaving the busy state does not simply enable the call button: update_account_status decides
// that again from the selected account, so a page without dialling rights keeps it disabled.
void CallsPage::set_busy(bool busy) {
    for (QWidget* w : std::initializer_list<QWidget*>{refresh_button_, accounts_, number_, operator_language_,
                                                      customer_language_, mode_}) {
        w->setEnabled(!busy);
    }
    if (busy) {
        call_button_->setEnabled(false);
    } else {
        update_account_status();
    }
}

// Accounts are loaded before calls, since write_row looks up account names in options_. Each
// failure path releases the controls before its box is shown, so they do not stay disabled while
// the method waits for the box to return.
void CallsPage::reload() {
    set_busy(true);
    try {
        load_accounts();
        load_calls();
    } catch (const BackendApiError& e) {
        set_busy(false);
        show_backend_error(QStringLiteral("Не удалось обновить Calls."), e);
        return;
    } catch (const Error& e) {
        set_busy(false);
        message_boxes().show(MessageKind::critical, this, QStringLiteral("Calls"),
                             QStringLiteral("Backend вернул данные в неожиданном формате.\n\n") +
                                 QString::fromStdString(e.what()));
        return;
    }
    set_busy(false);
}

// Registered accounts come first, then names and usernames in casefolded order. The flag is
// negated because false sorts before true: a registered "Zeta" has the key (false, "zeta") and
// precedes an unregistered "Alpha" with (true, "alpha"). Equal keys keep the order the server
// gave.
std::vector<CallDialOption> CallsPage::sorted_options(std::vector<CallDialOption> options) {
    std::stable_sort(options.begin(), options.end(), [](const CallDialOption& a, const CallDialOption& b) {
        const auto key = [](const CallDialOption& o) {
            return std::make_tuple(!o.is_registered, text::casefold(o.name), text::casefold(o.username));
        };
        return key(a) < key(b);
    });
    return options;
}

// A status other than "active" takes precedence over registration: an account with status
// "blocked" shows that status even when is_registered is true. The registration state is consulted
// last, for an active account that is not registered.
QString CallsPage::registration_label(const CallDialOption& option) {
    if (option.status != "active") return option.status.empty() ? QStringLiteral("Unknown") : display_value(option.status);
    if (option.is_registered) return QStringLiteral("Registered");
    return option.registration_state.empty() ? QStringLiteral("Offline") : display_value(option.registration_state);
}

// The new options are collected in a local list, so a request that throws leaves both options_ and
// the combo box as they were.
void CallsPage::load_accounts() {
    std::vector<CallDialOption> options;
    for (const Json& item : client_->list_call_dial_options()) {
        if (auto option = CallDialOption::from_item(item)) options.push_back(std::move(*option));
    }
    // Read before clear(), which would lose it. The account id is remembered rather than the
    // index, because sorting may move the account to another place.
    const QVariant remembered = accounts_->currentData();
    options_ = sorted_options(std::move(options));
    {
        // Clearing and refilling would emit currentIndexChanged while the list is half built. The
        // blocker holds those signals back, and the explicit update after this block replaces them
        // with a single one.
        const QSignalBlocker blocker(accounts_);
        accounts_->clear();
        for (const auto& option : options_) {
            accounts_->addItem(QString::fromStdString(option.name + " (" + option.username + ") — ") +
                                   registration_label(option),
                               QString::fromStdString(option.sip_account_id.to_string()));
        }
        // On the first load the combo box is empty and the remembered data is invalid; an account
        // that has since vanished is not found. Both give -1 and fall back to the first entry,
        // which is a registered account if there is one.
        const int index = remembered.isValid() ? accounts_->findData(remembered) : -1;
        if (index >= 0) {
            accounts_->setCurrentIndex(index);
        } else if (accounts_->count() > 0) {
            accounts_->setCurrentIndex(0);
        }
    }
    update_account_status();
}

// Returns a pointer into options_, so it must not be kept across load_accounts, which replaces
// that vector. Null means nothing is selected or the selected id has no match.
const CallDialOption* CallsPage::selected_option() const {
    const int index = accounts_->currentIndex();
    if (index < 0 || index >= static_cast<int>(options_.size())) return nullptr;
    const QString id = accounts_->currentData().toString();
    for (const auto& option : options_) {
        if (QString::fromStdString(option.sip_account_id.to_string()) == id) return &option;
    }
    return nullptr;
}

void CallsPage::update_account_status() {
    const CallDialOption* option = selected_option();
    if (!option) {
        account_status_->setText(QStringLiteral("SIP account: недоступен"));
        call_button_->setEnabled(false);
        return;
    }
    const std::string caller = option->outbound_caller_id ? text::strip(*option->outbound_caller_id) : "";
    // The values go through a single arg call, which fills the places in one pass; with chained
    // calls, a "%2" inside an account name would be taken for a place to fill.
    account_status_->setText(QStringLiteral("Account: %1 | Username: %2 | Status: %3 | Connection: %4 | Caller ID: %5")
                                 .arg(QString::fromStdString(option->name), QString::fromStdString(option->username),
                                      QString::fromStdString(option->status), registration_label(*option),
                                      caller.empty() ? QStringLiteral("—") : QString::fromStdString(caller)));
    // Three conditions must hold together: the page may dial, the account's status is active and
    // it is registered.
    call_button_->setEnabled(allow_dial_ && text::casefold(option->status) == "active" && option->is_registered);
}

// Checks run before the request, each ending with its own message, and the first failure stops the
// rest. The number is cleared only after the server has accepted the call, so a failed attempt can
// be repeated without typing it again.
void CallsPage::place_call() {
    const auto refuse = [this](MessageKind kind, const char* message) {
        message_boxes().show(kind, this, QStringLiteral("Calls"), QString::fromUtf8(message));
    };
    if (!allow_dial_) return refuse(MessageKind::information, "Этот кабинет открыт в режиме мониторинга звонков.");
    const CallDialOption* option = selected_option();
    if (!option) {
        return refuse(MessageKind::warning, "Нет доступного SIP-аккаунта. Попросите администратора компании настроить и "
                                            "зарегистрировать SIP-аккаунт.");
    }
    if (!option->is_registered) return refuse(MessageKind::warning, "Выбранный SIP-аккаунт сейчас не зарегистрирован.");
    const std::string number = number_->text().trimmed().toStdString();
    if (number.empty()) {
        refuse(MessageKind::warning, "Введите номер назначения.");
        number_->setFocus();
        return;
    }
    const std::string source = text::strip(operator_language_->currentData().toString().toStdString());
    const std::string target = text::strip(customer_language_->currentData().toString().toStdString());
    const std::string mode = text::strip(mode_->currentData().toString().toStdString());
    if (source.empty()) return refuse(MessageKind::warning, "Выберите язык оператора.");
    if (target.empty()) return refuse(MessageKind::warning, "Выберите язык собеседника.");
    if (source == target) return refuse(MessageKind::warning, "Язык оператора и язык собеседника должны отличаться.");
    if (mode.empty()) return refuse(MessageKind::warning, "Выберите режим перевода.");

    // Declared outside the try block so that the window is opened after the handlers; an error
    // from opening it is then not reported as a failed dial.
    std::optional<CallDto> placed;
    set_busy(true);
    try {
        // The request data is built inside the try block, so an Error thrown while building it is
        // shown to the user too. The mode is sent twice, as its own argument and within the
        // metadata.
        const CreateOutboundCallData data(option->sip_account_id, number, source, target, mode,
                                          Json{{"source", "desktop-calls-page"}, {"translation_mode", mode}});
        placed = client_->create_outbound_call(data);
    } catch (const BackendApiError& e) {
        set_busy(false);
        show_backend_error(QStringLiteral("Не удалось выполнить звонок."), e);
        return;
    } catch (const Error& e) {
        set_busy(false);
        message_boxes().show(MessageKind::warning, this, QStringLiteral("Calls"), QString::fromStdString(e.what()));
        return;
    }
    set_busy(false);
    number_->clear();
    // The window is opened before the reload, so a failure to refresh the lists does not keep the
    // user from the call just placed.
    open_call_window(*placed, false);
    reload();
}

// Serves both a failed reload and a failed dial. The calls are fetched again after the box has
// returned, so the history shows what the server holds by then; accounts are not reloaded. The
// HTTP status is added when the error carries one.
void CallsPage::show_backend_error(const QString& title, const BackendApiError& error) {
    QString message = QString::fromStdString(text::strip(error.what()));
    if (message.isEmpty()) message = QStringLiteral("Backend API вернул ошибку.");
    if (error.status_code()) message += QStringLiteral("\n\nHTTP %1").arg(*error.status_code());
    message_boxes().show(MessageKind::warning, this, title, message);
    try {
        load_calls();
    } catch (...) {
        // The box already told the user; a second failure adds nothing.
    }
}

void CallsPage::load_calls() {
    // The table shows the newest page of calls the server gives at once.
    std::vector<CallDto> calls = client_->list_calls(BackendClient::MAX_CALLS_PER_PAGE).items;
    // Newest first. The sort works on the local copy, and calls_ is replaced only after the
    // request has succeeded, so a failure leaves the shown history intact.
    std::stable_sort(calls.begin(), calls.end(),
                     [](const CallDto& a, const CallDto& b) { return a.created_at.utc > b.created_at.utc; });
    calls_ = std::move(calls);
    render_table();
}

// A time without an offset is printed as it stands, a time with one is converted to the local
// zone. On a computer at UTC+2, a stored 12:00 reads 12:00 in the first case and 14:00 in the
// second.
QString CallsPage::format_datetime(const std::optional<DateTime>& moment) {
    if (!moment) return QStringLiteral("—");
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(moment->utc.time_since_epoch()).count();
    if (!moment->has_offset) {
        return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(QStringLiteral("dd.MM.yyyy HH:mm:ss"));
    }
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::LocalTime).toString(QStringLiteral("dd.MM.yyyy HH:mm:ss"));
}

// Three spellings of the AI Live value, in whatever letter case, give one label; other modes are
// worded by the same function that serves the call window.
QString CallsPage::call_translation_mode(const CallDto& call) {
    const std::string key = text::casefold(call_translation_mode_value(call));
    if (key == "ai_live" || key == "ai-live" || key == "ai live") return QStringLiteral("AI Live");
    return call_window_mode_text(call);
}

void CallsPage::write_row(int row, const CallDto& call) {
    const auto set = [&](int column, const QString& value) {
        // A row just added has no items yet, so they are created on first use and then belong to
        // the table. Later writes change the text in place, which leaves the selection alone.
        QTableWidgetItem* item = table_->item(row, column);
        if (!item) {
            item = new QTableWidgetItem;
            table_->setItem(row, column, item);
        }
        item->setText(value);
    };
    const auto or_dash = [](const std::string& s) { return s.empty() ? QStringLiteral("—") : QString::fromStdString(s); };
    set(0, or_dash(telephony_text(call, "remote_number")));
    set(1, or_dash(text::strip(call.direction)));
    set(2, or_dash(call.state));
    // Starts as the raw id, or a dash when there is none. It is replaced by name and username when
    // the id parses and matches a loaded account; a call made through an account no longer listed
    // keeps showing its id.
    QString account = or_dash(telephony_text(call, "sip_account_id"));
    Uuid account_id;
    if (Uuid::try_parse(account.toStdString(), account_id)) {
        for (const auto& option : options_) {
            if (option.sip_account_id == account_id) {
                account = QString::fromStdString(option.name + " (" + option.username + ")");
                break;
            }
        }
    }
    set(3, account);
    set(4, call_language_label(call.source_language) + QStringLiteral(" → ") + call_language_label(call.target_language));
    set(5, call_translation_mode(call));
    set(6, format_datetime(call.created_at));
}

void CallsPage::render_table() {
    // The row count is set before the rows are written, since setItem needs an existing row; it
    // also drops surplus rows when the list has become shorter. This may emit a selection change,
    // and by then calls_ already holds the new list.
    table_->setRowCount(static_cast<int>(calls_.size()));
    for (int row = 0; row < static_cast<int>(calls_.size()); ++row) write_row(row, calls_[row]);
    if (calls_.empty()) {
        details_->setText(QStringLiteral("Звонков пока нет."));
        return;
    }
    // A row is chosen only when none is current, so a refresh does not throw the user back to the
    // top.
    if (table_->currentRow() < 0) {
        table_->selectRow(0);
    }
    // Called explicitly because an unchanged selection emits no signal, although the call behind
    // that row may have new values.
    show_selected_call();
}

void CallsPage::show_selected_call() {
    const int row = table_->currentRow();
    // The row can be out of range while the table and calls_ are being brought into step. With an
    // empty history the text is left alone, as render_table sets its own message for that case.
    if (row < 0 || row >= static_cast<int>(calls_.size())) {
        if (!calls_.empty()) details_->setText(QStringLiteral("Выберите звонок, чтобы увидеть детали."));
        return;
    }
    const CallDto& call = calls_[row];
    const std::string number = telephony_text(call, "remote_number");
    const std::string transport = telephony_text(call, "transport_call_id");
    const std::string failure = call.failure_reason ? text::strip(*call.failure_reason) : "";
    details_->setText(QStringLiteral("Call ID: %1  |  Number: %2  |  State: %3  |  Transport call ID: %4  |  Failure: %5")
                          .arg(QString::fromStdString(call.call_id.to_string()),
                               number.empty() ? QStringLiteral("—") : QString::fromStdString(number),
                               QString::fromStdString(call.state),
                               transport.empty() ? QStringLiteral("—") : QString::fromStdString(transport),
                               failure.empty() ? QStringLiteral("—") : QString::fromStdString(failure)));
}

void CallsPage::open_selected_call() {
    const int row = table_->currentRow();
    if (row < 0 || row >= static_cast<int>(calls_.size())) return;
    // A page that may not dial opens the window read-only, for following the call.
    open_call_window(calls_[row], !allow_dial_);
}

// Returns a separate list, so callers can loop over it while on_call_window_destroyed removes
// entries from windows_. Entries whose window is already gone are left out.
std::vector<CallWindow*> CallsPage::call_windows() const {
    std::vector<CallWindow*> open;
    for (const auto& [id, window] : windows_) {
        if (window) open.push_back(window.data());
    }
    return open;
}

CallWindow* CallsPage::call_window(const Uuid& call_id) const {
    const auto found = windows_.find(call_id);
    return found == windows_.end() ? nullptr : found->second.data();
}

// One refusal does not end the loop: each window is asked to close, and the result is false if at
// least one stayed open. With no windows open the result is true.
bool CallsPage::close_call_windows() {
    bool all = true;
    for (CallWindow* window : call_windows()) {
        if (!window->close()) all = false;
    }
    return all;
}

void CallsPage::open_call_window(const CallDto& call, bool read_only) {
    // A second request for the same call brings its existing window forward; the read_only
    // argument has no effect then, and the window keeps the mode it was opened with.
    if (CallWindow* open = call_window(call.call_id)) {
        open->show();
        open->raise();
        open->activateWindow();
        return;
    }
    // The parent is the top-level window, not the page, so a call window can outlive a page that
    // is merely embedded in it. That is why the page's destructor cuts the connections itself.
    auto* window = new CallWindow(client_, call, this->window(), read_only);
    windows_[call.call_id] = window;
    connect(window, &CallWindow::call_updated, this, &CallsPage::on_call_window_updated);
    // The id is copied because the lambda runs when the window is destroyed, long after the call
    // reference may have gone; the window's own data can no longer be read at that point.
    const Uuid id = call.call_id;
    connect(window, &QObject::destroyed, this, [this, id] { on_call_window_destroyed(id); });
    window->show();
    window->raise();
    window->activateWindow();
}

// Takes the new state straight from the window, without a request to the server. A known call is
// replaced in its place; one that is not in the list is added and sorted in by the same rule as in
// load_calls.
void CallsPage::on_call_window_updated(const CallDto& call) {
    auto found = std::find_if(calls_.begin(), calls_.end(), [&](const CallDto& c) { return c.call_id == call.call_id; });
    if (found != calls_.end()) {
        *found = call;
    } else {
        calls_.push_back(call);
        std::stable_sort(calls_.begin(), calls_.end(),
                         [](const CallDto& a, const CallDto& b) { return a.created_at.utc > b.created_at.utc; });
    }
    // A differing count means a call was added and the rows below it have moved. With 5 rows and 6
    // calls the whole table is written again; with 5 and 5 the loop below rewrites just the row of
    // this call.
    if (table_->rowCount() != static_cast<int>(calls_.size())) {
        render_table();
        return;
    }
    for (int row = 0; row < static_cast<int>(calls_.size()); ++row) {
        if (calls_[row].call_id != call.call_id) continue;
        write_row(row, calls_[row]);
        // The details line describes the current row, so an update to another call leaves it
        // alone.
        if (row == table_->currentRow()) show_selected_call();
    }
}

// The entry is removed first, so a later request for this call creates a new window.
void CallsPage::on_call_window_destroyed(const Uuid& call_id) {
    windows_.erase(call_id);
    // This runs from the window's destructor, where an exception that escaped would end the
    // program, so everything is caught here.
    try {
        load_calls();
    } catch (...) {
        // A reload after a window closed is a courtesy; its failure shows nothing.
    }
}

}  // namespace quorvel::desktop
