/*
 * Shows one call in a dialog and lets the operator mute, hold, send digits, translate and hang up.
 * Server snapshots enter through apply_call, which stores the call and redraws the widgets from
 * it; button handlers mostly send a request to the controller and leave the new look to a later
 * snapshot. Translation runs in a separate audio session, whose microphone gate is worked out from
 * the stored call plus a flag for a mute or hold still on its way. Closing has its own path:
 * closeEvent refuses while a call is live or a modal dialog is open, and an ended call opens the
 * way. build() has to run before the first apply_call, and release_everything ends sound, session,
 * polling and clock once, whichever way the window goes.
 */
#include "desktop/ui/call_window.hpp"

#include <QtCore/QLocale>
#include <QtGui/QCloseEvent>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QStyle>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "desktop/api/backend_client.hpp"
#include "desktop/audio/call_realtime_audio_session.hpp"
#include "desktop/audio/ringback_player.hpp"
#include "desktop/call/call_controller.hpp"
#include "desktop/ui/call_conversation_panel.hpp"
#include "desktop/ui/call_texts.hpp"
#include "desktop/ui/dialog_runner.hpp"
#include "desktop/ui/message_box_service.hpp"
#include "desktop/ui/page_support.hpp"

namespace quorvel::desktop {

namespace {

// Rules are matched by object name, so a name given in build() must equal its selector here or the
// widget falls back to the plain look. The selectors [tone=...] and [active="true"] read dynamic
// properties, which change colour only after repolish().
const char* const STYLE = R"(
QDialog { background: #0b1119; color: #f3f6fb; font-family: Arial; font-size: 14px; }
QLabel#callPageTitle { color: #f5f7fb; font-size: 28px; font-weight: 700; }
QLabel#callPageSubtitle, QLabel#headerTime { color: #9aa8ba; font-size: 14px; }
QLabel#systemOnline { color: #b8c4d2; font-size: 14px; }
QFrame#callCard, QFrame#conversationCard, QFrame#diagnosticsCard { background: #101823; border: 1px solid #263446; border-radius: 18px; }
QLabel#stateBadge { background: #167a4a; color: #e9fff4; border: 1px solid #249a63; border-radius: 18px; padding: 8px 15px; font-size: 15px; font-weight: 700; }
QLabel#stateBadge[tone="pending"] { background: #8a5a00; color: #fff4dc; border-color: #b07a12; }
QLabel#stateBadge[tone="failed"] { background: #8f2230; color: #ffe9ec; border-color: #b8394a; }
QLabel#stateBadge[tone="ended"] { background: #3a4452; color: #e3e8ef; border-color: #526073; }
QLabel#durationLabel { color: #f5f7fb; font-size: 16px; font-weight: 700; }
QLabel#callIdLabel { color: #9aa8ba; font-size: 12px; }
QLabel#moreLabel { color: #9aa8ba; font-size: 18px; font-weight: 700; }
QLabel#phoneNumber { color: #ffffff; font-size: 32px; font-weight: 700; }
QLabel#phoneMeta { color: #9aa8ba; font-size: 15px; }
QLabel#languageRole { color: #aebbd0; font-size: 14px; font-weight: 600; }
QLabel#languagePill { background: #111b27; color: #f4f7fb; border: 1px solid #53647a; border-radius: 28px; padding: 15px 18px; font-size: 16px; font-weight: 600; }
QLabel#swapPill { background: #3b4655; color: #ffffff; border: 1px solid #4b596b; border-radius: 29px; font-size: 28px; font-weight: 700; }
QPushButton#translationButton { background: #263240; color: #dbe4ee; border: 1px solid #425064; border-radius: 24px; padding: 12px 24px; min-width: 220px; font-size: 16px; font-weight: 700; }
QPushButton#translationButton:hover { border-color: #6b7f98; }
QPushButton#translationButton[active="true"] { background: #13864f; color: #ffffff; border-color: #25a765; }
QPushButton#translationButton:disabled { background: #1b2530; color: #6f7d8d; border-color: #2b3848; }
QLabel#translationHint { color: #95a3b6; font-size: 14px; }
QLabel#callError { color: #ff9a9a; background: #351d25; border: 1px solid #6a3340; border-radius: 8px; padding: 8px; }
QPushButton#roundControl { background: #4b5563; color: #ffffff; border: 1px solid #596575; border-radius: 38px; font-size: 27px; font-weight: 700; }
QPushButton#roundControl:hover { background: #5a6574; }
QPushButton#roundControl:disabled { background: #27313d; color: #647183; border-color: #334050; }
QPushButton#endCallButton { background: #ff4454; color: #ffffff; border: 1px solid #ff5c69; border-radius: 38px; font-size: 25px; font-weight: 700; }
QPushButton#endCallButton:hover { background: #ff5967; }
QPushButton#endCallButton:disabled { background: #69343b; color: #a9787e; border-color: #754048; }
QLabel#controlLabel { color: #f2f5f9; font-size: 14px; font-weight: 600; }
QPushButton#closeCallButton { background: #2f6fed; color: #ffffff; border: none; border-radius: 8px; padding: 10px 24px; font-weight: 700; }
QLabel#conversationTitle, QLabel#diagnosticsTitle { color: #f5f7fb; font-size: 18px; font-weight: 700; }
QLabel#liveBadge { color: #55e09a; background: #123226; border: 1px solid #1c4c38; border-radius: 14px; padding: 6px 10px; font-size: 12px; font-weight: 700; }
QScrollArea#conversationScroll, QWidget#conversationContent { background: transparent; border: none; }
QFrame#operatorMessage, QFrame#customerMessage { background: #162131; border: 1px solid #202e40; border-radius: 12px; }
QFrame#operatorMessage { border-left: 5px solid #3bd98c; }
QFrame#customerMessage { border-left: 5px solid #2f8cff; }
QLabel#messageMeta { color: #b8c3d2; font-size: 12px; font-weight: 700; }
QLabel#messageText { color: #f3f6fa; font-size: 14px; }
QFrame#translationBox { background: #1d2a3b; border: none; border-radius: 9px; }
QLabel#translationTitle { color: #a9bbd0; font-size: 12px; font-weight: 700; }
QLabel#translatedText { color: #dce6f2; font-size: 14px; }
QLabel#transcriptStatus { color: #8797aa; border: 1px solid #344357; border-radius: 9px; padding: 11px; font-size: 13px; }
QLabel#diagnosticsSubtitle { color: #8f9eb1; font-size: 13px; }
QToolButton#diagnosticsToggle { background: transparent; color: #e9eef5; border: none; font-size: 24px; font-weight: 700; min-width: 42px; }
QLabel#diagnosticsText { color: #9eacbd; font-size: 12px; }
QScrollBar:vertical { width: 8px; background: #101823; margin: 0; }
QScrollBar::handle:vertical { background: #33445a; min-height: 28px; border-radius: 4px; }
QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }
)";

const QString LOW_LATENCY = QStringLiteral("Real-time voice translation • Low latency");

// The fixed 76 by 76 size belongs with the 38px border-radius in STYLE: half the side gives a
// circle, so a change to one needs the other.
QPushButton* round_button(const QString& face, const char* name, QWidget* parent) {
    auto* button = new QPushButton(face, parent);
    button->setObjectName(name);
    button->setFixedSize(76, 76);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

// The badge's colour: green while the call is live, amber while it is being set up or held, red
// when it failed and grey once it is over or unknown.
const char* badge_tone(const std::string& state) {
    // "live" has no selector of its own in STYLE; the badge then keeps the green of the plain
    // stateBadge rule.
    if (state == "connected" || state == "active") return "live";
    if (state == "created" || state == "connecting" || state == "paused") return "pending";
    if (state == "failed") return "failed";
    return "ended";
}

// Qt evaluates property selectors when a widget is polished, so after setProperty the old colours
// would stay until the style is taken off and put on again.
void repolish(QWidget* widget) {
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
}

// Only a JSON boolean true counts. A missing key, metadata that is not an object, the number 1 or
// the text "true" all read as false.
bool metadata_flag(const CallDto& call, const char* key) {
    if (!call.metadata.is_object()) return false;
    const auto found = call.metadata.find(key);
    return found != call.metadata.end() && found->is_boolean() && found->get<bool>();
}

}  // namespace

// Counts a modal dialog of the window while it runs. A close that comes meanwhile (the automatic
// one after the call ended) is held and carried out once the last dialog has returned: deleting the
// window would delete the running dialog under its own event loop.
class CallWindow::DialogScope {
public:
    // Scopes may nest, because a dialog's event loop can deliver a signal that opens a second one;
    // hence a counter and not a flag.
    explicit DialogScope(CallWindow& window) : window_(&window) { ++window_->open_dialogs_; }
    ~DialogScope() {
        // With two dialogs open the first to return takes the count from 2 to 1 and leaves the
        // held close alone; the second brings it to 0 and carries it out.
        if (--window_->open_dialogs_ > 0 || !window_->close_waiting_) return;
        window_->close_waiting_ = false;
        // The close is queued, not called, so the method that opened the dialog can finish with
        // its members intact. The window is the timer's context, so the call is dropped if the
        // window is destroyed first.
        QTimer::singleShot(0, window_, [window = window_] { window->close(); });
    }
    // A copy would count the dialog down twice and let a close through while a dialog still runs.
    DialogScope(const DialogScope&) = delete;
    DialogScope& operator=(const DialogScope&) = delete;

private:
    CallWindow* window_;
};

// The window deletes itself on close (WA_DeleteOnClose), so it must live on the heap and a plain
// pointer to it must not be used after a close. With read_only the call is displayed and followed,
// but the control handlers do nothing and closing asks no question.
CallWindow::CallWindow(std::shared_ptr<BackendClient> backend_client, const CallDto& initial_call, QWidget* parent,
                       bool read_only)
    : QDialog(parent), client_(std::move(backend_client)), call_(initial_call), read_only_(read_only) {
    // Checked before any widget or controller exists. A throw here skips the destructor body, so
    // release_everything does not run on a half-built window.
    if (!client_) throw TypeError("backend_client must be an instance of BackendClient.");
    RingbackPlayer::Options ringback;
    // One second of tone and three of silence make a ringing cycle of four seconds.
    ringback.frequency_hz = 425.0;
    ringback.tone_seconds = 1.0;
    ringback.silence_seconds = 3.0;
    ringback.volume = 0.18;
    ringback_ = std::make_unique<RingbackPlayer>(ringback);

    setWindowTitle(QStringLiteral("Quorvel — Call"));
    setModal(false);
    setAttribute(Qt::WA_DeleteOnClose);
    resize(1180, 760);
    setMinimumSize(980, 680);
    setStyleSheet(QString::fromUtf8(STYLE));
    build();

    // Created after build(), because the connected slots write to the widgets. Results of polling
    // and of a finished hang-up both go to apply_call, so there is one place that turns a call
    // into a screen.
    controller_ = new CallController(client_, call_.call_id, this);
    connect(controller_, &CallController::call_updated, this, &CallWindow::apply_call);
    connect(controller_, &CallController::polling_error, this, &CallWindow::on_polling_error);
    connect(controller_, &CallController::hangup_started, this, &CallWindow::on_hangup_started);
    connect(controller_, &CallController::hangup_error, this, &CallWindow::on_hangup_error);
    connect(controller_, &CallController::hangup_finished, this, &CallWindow::apply_call);
    connect(controller_, &CallController::control_started, this, &CallWindow::on_control_started);
    connect(controller_, &CallController::control_error, this, &CallWindow::on_control_error);
    connect(controller_, &CallController::control_finished, this, &CallWindow::on_control_finished);

    clock_.setInterval(1000);
    connect(&clock_, &QTimer::timeout, this, &CallWindow::refresh_duration);
    // Started before apply_call on purpose: a window opened on an ended call has its clock stopped
    // there, and starting it afterwards would leave it ticking.
    clock_.start();
    // The call handed in is drawn before polling starts, so the window does not wait for the first
    // answer to show something.
    apply_call(call_);
    controller_->start();
}

// Covers a window destroyed without an accepted close, for example together with its parent. The
// session's handlers capture this window, so the session has to go while the widgets and members
// still exist; after a normal close the call does nothing.
CallWindow::~CallWindow() { release_everything(); }

// Lays out the widgets with neutral texts and wires the buttons. Nothing here reads the call; the
// dashes and "Connecting" stand until the constructor calls apply_call.
void CallWindow::build() {
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(28, 22, 28, 22);
    root->setSpacing(18);

    auto* header = new QHBoxLayout;
    auto* titles = new QVBoxLayout;
    titles->addWidget(styled_label(QStringLiteral("Calls"), "callPageTitle", this));
    titles->addWidget(styled_label(QStringLiteral("Real-time AI voice translation"), "callPageSubtitle", this));
    header->addLayout(titles);
    header->addStretch(1);
    header->addWidget(styled_label(QStringLiteral("●  System Online"), "systemOnline", this));
    header->addSpacing(18);
    header_time_ = styled_label(QString(), "headerTime", this);
    header->addWidget(header_time_);
    root->addLayout(header);

    auto* body = new QHBoxLayout;
    body->setSpacing(18);
    auto* left = new QVBoxLayout;
    left->setSpacing(18);

    auto* card = new QFrame(this);
    card->setObjectName("callCard");
    auto* card_layout = new QVBoxLayout(card);
    card_layout->setContentsMargins(24, 20, 24, 20);
    card_layout->setSpacing(14);

    auto* status_row = new QHBoxLayout;
    state_badge_ = styled_label(QStringLiteral("Connecting"), "stateBadge", card);
    status_row->addWidget(state_badge_);
    duration_ = styled_label(QStringLiteral("00:00"), "durationLabel", card);
    status_row->addWidget(duration_);
    status_row->addStretch(1);
    call_id_ = styled_label(QStringLiteral("Call ID: —"), "callIdLabel", card);
    call_id_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    status_row->addWidget(call_id_);
    status_row->addWidget(styled_label(QStringLiteral("•••"), "moreLabel", card));
    card_layout->addLayout(status_row);

    phone_number_ = styled_label(QStringLiteral("—"), "phoneNumber", card);
    phone_number_->setAlignment(Qt::AlignCenter);
    card_layout->addWidget(phone_number_);
    phone_meta_ = styled_label(QStringLiteral("Phone call"), "phoneMeta", card);
    phone_meta_->setAlignment(Qt::AlignCenter);
    card_layout->addWidget(phone_meta_);

    auto* languages = new QHBoxLayout;
    languages->addStretch(1);
    auto* operator_column = new QVBoxLayout;
    operator_column->addWidget(styled_label(QStringLiteral("Operator (you)"), "languageRole", card), 0, Qt::AlignHCenter);
    operator_pill_ = styled_label(QStringLiteral("—"), "languagePill", card);
    operator_pill_->setAlignment(Qt::AlignCenter);
    operator_column->addWidget(operator_pill_);
    languages->addLayout(operator_column);
    auto* swap = styled_label(QStringLiteral("⇄"), "swapPill", card);
    swap->setFixedSize(58, 58);
    swap->setAlignment(Qt::AlignCenter);
    languages->addWidget(swap, 0, Qt::AlignBottom);
    auto* customer_column = new QVBoxLayout;
    customer_column->addWidget(styled_label(QStringLiteral("Customer"), "languageRole", card), 0, Qt::AlignHCenter);
    customer_pill_ = styled_label(QStringLiteral("—"), "languagePill", card);
    customer_pill_->setAlignment(Qt::AlignCenter);
    customer_column->addWidget(customer_pill_);
    languages->addLayout(customer_column);
    languages->addStretch(1);
    card_layout->addLayout(languages);

    translation_button_ = new QPushButton(QStringLiteral("◖▮▮◗  Translation OFF"), card);
    translation_button_->setObjectName("translationButton");
    // Set at once so that refresh_translation_face has a value to compare with and repolishes only
    // on a real change.
    translation_button_->setProperty("active", false);
    translation_button_->setEnabled(false);
    translation_button_->setCursor(Qt::PointingHandCursor);
    connect(translation_button_, &QPushButton::clicked, this, &CallWindow::toggle_translation);
    card_layout->addWidget(translation_button_, 0, Qt::AlignHCenter);

    phase_ = styled_label(QStringLiteral("Real-time voice translation • Waiting for active call"), "translationHint", card);
    phase_->setAlignment(Qt::AlignCenter);
    phase_->setWordWrap(true);
    card_layout->addWidget(phase_);
    error_ = styled_label(QString(), "callError", card);
    error_->setAlignment(Qt::AlignCenter);
    error_->setWordWrap(true);
    error_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    error_->hide();
    card_layout->addWidget(error_);

    auto* controls = new QHBoxLayout;
    controls->addStretch(1);
    // Fills the member passed by reference and returns the caption below the button. Only the End
    // Call caption is kept, because apply_call hides it together with its button; the other
    // captions stay visible.
    const auto control = [&](QPushButton*& button, const QString& face, const char* name, const QString& caption) {
        auto* column = new QVBoxLayout;
        button = round_button(face, name, card);
        column->addWidget(button, 0, Qt::AlignHCenter);
        auto* label = styled_label(caption, "controlLabel", card);
        label->setAlignment(Qt::AlignCenter);
        column->addWidget(label);
        controls->addLayout(column);
        controls->addSpacing(18);
        return label;
    };
    control(mute_button_, QStringLiteral("●"), "roundControl", QStringLiteral("Mute"));
    control(keypad_button_, QStringLiteral("⠿"), "roundControl", QStringLiteral("Keypad"));
    control(hold_button_, QStringLiteral("Ⅱ"), "roundControl", QStringLiteral("Hold"));
    hangup_label_ = control(hangup_button_, QStringLiteral("☎"), "endCallButton", QStringLiteral("End Call"));
    controls->addStretch(1);
    mute_button_->setEnabled(false);
    card_layout->addLayout(controls);
    connect(mute_button_, &QPushButton::clicked, this, &CallWindow::press_mute);
    connect(keypad_button_, &QPushButton::clicked, this, &CallWindow::open_keypad);
    connect(hold_button_, &QPushButton::clicked, this, &CallWindow::press_hold);
    connect(hangup_button_, &QPushButton::clicked, this, &CallWindow::request_hangup);

    close_button_ = new QPushButton(QStringLiteral("Close"), card);
    close_button_->setObjectName("closeCallButton");
    close_button_->hide();
    // The permission is set before close(), since closeEvent runs inside that call and reads it.
    // The state is checked again at the click, so a live call cannot be left by this button.
    connect(close_button_, &QPushButton::clicked, this, [this] {
        if (!terminal()) return;
        close_allowed_ = true;
        close();
    });
    card_layout->addWidget(close_button_, 0, Qt::AlignHCenter);
    left->addWidget(card, 1);

    auto* diagnostics = new QFrame(this);
    diagnostics->setObjectName("diagnosticsCard");
    auto* diagnostics_layout = new QVBoxLayout(diagnostics);
    diagnostics_layout->setContentsMargins(20, 14, 20, 14);
    auto* diagnostics_header = new QHBoxLayout;
    auto* diagnostics_titles = new QVBoxLayout;
    diagnostics_titles->addWidget(styled_label(QStringLiteral("▣  Diagnostics"), "diagnosticsTitle", diagnostics));
    diagnostics_titles->addWidget(
        styled_label(QStringLiteral("SIP, RTP, STT, TTS, Latency and more"), "diagnosticsSubtitle", diagnostics));
    diagnostics_header->addLayout(diagnostics_titles);
    diagnostics_header->addStretch(1);
    diagnostics_toggle_ = new QToolButton(diagnostics);
    diagnostics_toggle_->setObjectName("diagnosticsToggle");
    diagnostics_toggle_->setCheckable(true);
    diagnostics_toggle_->setText(QStringLiteral("⌄"));
    diagnostics_header->addWidget(diagnostics_toggle_);
    diagnostics_layout->addLayout(diagnostics_header);
    diagnostics_body_ = new QWidget(diagnostics);
    auto* diagnostics_body_layout = new QVBoxLayout(diagnostics_body_);
    diagnostics_body_layout->setContentsMargins(0, 6, 0, 0);
    transport_ = styled_label(QStringLiteral("Transport Call ID: —"), "diagnosticsText", diagnostics_body_);
    transport_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    transport_->setWordWrap(true);
    diagnostics_body_layout->addWidget(transport_);
    state_line_ = styled_label(QStringLiteral("State: —"), "diagnosticsText", diagnostics_body_);
    diagnostics_body_layout->addWidget(state_line_);
    // Hidden from the start to match the unchecked toggle; the handler below then keeps the
    // visibility and the arrow in step.
    diagnostics_body_->hide();
    diagnostics_layout->addWidget(diagnostics_body_);
    connect(diagnostics_toggle_, &QToolButton::toggled, this, [this](bool shown) {
        diagnostics_body_->setVisible(shown);
        diagnostics_toggle_->setText(shown ? QStringLiteral("⌃") : QStringLiteral("⌄"));
    });
    left->addWidget(diagnostics);

    // Stretch factors: the call column and the conversation panel share the width about 62 to 38,
    // as far as their minimum sizes allow.
    body->addLayout(left, 62);
    panel_ = new CallConversationPanel(this);
    body->addWidget(panel_, 38);
    root->addLayout(body, 1);

    // A dialog presses its default button on Return; here that would toggle translation or end a
    // call by a stray key.
    for (QPushButton* button : findChildren<QPushButton*>()) {
        button->setAutoDefault(false);
        button->setDefault(false);
    }
}

std::string CallWindow::state() const { return call_state_of(call_); }

bool CallWindow::terminal() const { return is_terminal_call_state(call_.state); }

// Redraws the whole window from one snapshot and must bear being called again with the same state,
// as polling does. Apart from the refusal box at the end it sends nothing to the server; it may
// stop translation, ring, or arm the automatic close.
void CallWindow::apply_call(const CallDto& call) {
    // Stored first, because state(), terminal(), the mute face and the microphone gate read the
    // member and not the argument.
    call_ = call;
    const std::string s = state();
    const bool is_terminal = terminal();
    std::string number = telephony_text(call, "remote_number");
    std::string transport = telephony_text(call, "transport_call_id");
    if (number.empty()) number = "—";
    if (transport.empty()) transport = "—";
    const QString mode = call_window_mode_text(call);

    call_id_->setText(QStringLiteral("Call ID: ") + QString::fromStdString(call.call_id.to_string()));
    phone_number_->setText(QString::fromStdString(number));
    state_badge_->setText(QStringLiteral("●  ") + call_state_label(s));
    // Repolishing is done only when the tone changes: going from "created" to "connecting" stays
    // "pending" and costs nothing, while "connecting" to "active" turns "pending" into "live".
    if (state_badge_->property("tone").toString() != QLatin1String(badge_tone(s))) {
        state_badge_->setProperty("tone", QString::fromLatin1(badge_tone(s)));
        repolish(state_badge_);
    }
    operator_pill_->setText(call_language_label(call.source_language));
    customer_pill_->setText(call_language_label(call.target_language));
    phone_meta_->setText(QStringLiteral("Phone call  •  ") + mode);
    transport_->setText(QStringLiteral("Transport Call ID: ") + QString::fromStdString(transport));
    state_line_->setText(QStringLiteral("State: ") + (s.empty() ? QStringLiteral("—") : QString::fromStdString(s)) +
                         QStringLiteral("  •  Mode: ") + mode);
    // While a hang-up is pending the line keeps "Ending call…"; a poll that still reports "active"
    // would otherwise wipe it.
    if (!hangup_requested_) phase_->setText(call_phase_text(s));

    // A reason made only of blanks counts as none. The other branch empties the label on each
    // snapshot without a reason, which also removes a message the translation session put there.
    if (call.failure_reason && !text::strip(*call.failure_reason).empty()) {
        error_->setText(QStringLiteral("Причина: ") + QString::fromStdString(*call.failure_reason));
        error_->show();
    } else {
        error_->clear();
        error_->hide();
    }

    // The tone follows the state alone, so any snapshot that is neither "created" nor "connecting"
    // silences it, a failure included.
    if (s == "created" || s == "connecting") {
        ringback_->start();
    } else {
        ringback_->stop();
    }

    mute_button_->setEnabled(s == "active" && !read_only_);
    refresh_mute_face();

    // A paused call keeps its translation; any other state but "active" ends it.
    if (translation_enabled_ && s != "active" && s != "paused") stop_translation();
    translation_button_->setEnabled(s == "active" && !read_only_);
    // Skipped in other states because with translation on it writes the low-latency text into the
    // phase line; a paused call with translation on would lose its own phase text.
    if (s == "active") refresh_translation_face();
    // Comes after the new call is stored and translation possibly stopped, so the gate is set from
    // this snapshot and only on a session that goes on.
    update_microphone_gate();

    // The end of the call settles a pending hang-up, whoever ended it. Stopping the clock freezes
    // the duration at the value that refresh_duration writes once more below.
    if (is_terminal) {
        hangup_requested_ = false;
        clock_.stop();
    }
    hangup_button_->setVisible(!is_terminal && !read_only_);
    hangup_label_->setVisible(!is_terminal && !read_only_);
    // The pending flag keeps the button off between the request and its outcome, so polls arriving
    // meanwhile do not enable a second hang-up.
    hangup_button_->setEnabled(!is_terminal && !read_only_ && !hangup_requested_);
    if (!hangup_requested_) hangup_button_->setText(QStringLiteral("☎"));
    keypad_button_->setEnabled(s == "active" && !read_only_);
    hold_button_->setEnabled((s == "active" || s == "paused") && !read_only_);
    hold_button_->setText(s == "paused" ? QStringLiteral("▶") : QStringLiteral("Ⅱ"));
    hold_button_->setToolTip(s == "paused" ? QStringLiteral("Resume") : QStringLiteral("Hold"));
    close_button_->setVisible(is_terminal);
    panel_->set_ended(is_terminal);
    panel_->sync_from_call(call);
    refresh_duration();
    // Listeners are told after the widgets and the panel show the new call, and before the closing
    // logic below.
    emit call_updated(call);

    if (is_terminal) {
        // The permission to close doubles as the mark of the first terminal snapshot. The first
        // one finds it false and arms the timer; a second finds it true and arms no other.
        const bool first = !close_allowed_;
        close_allowed_ = true;
        // A failed call stays on screen with its reason until the user closes it.
        if (first && s == "completed") QTimer::singleShot(1000, this, [this] { close_when_free(); });
        // Needed after a hang-up from this window: the pending flag was still set when the phase
        // line was reached above, so the label would go on saying "Ending call…".
        if (s == "completed") phase_->setText(call_phase_text(s));
    }
    if (hangup_error_) {
        // The message is taken out before the box opens, because the box runs an event loop in
        // which the next snapshot can enter this method again and would show it twice. If the call
        // has ended, the refusal no longer matters and is dropped.
        const QString message = std::move(*hangup_error_);
        hangup_error_.reset();
        if (!is_terminal) show_box(MessageKind::warning, QStringLiteral("Не удалось завершить звонок"), message);
    }
}

// Recomputed each second from the stored call and the current time, so the duration runs on
// between snapshots. The header takes local time but English day and month names, whatever the
// system language.
void CallWindow::refresh_duration() {
    duration_->setText(call_duration_text(call_duration_seconds(call_, utc_now())));
    header_time_->setText(
        QLocale(QLocale::English).toString(QDateTime::currentDateTime(), QStringLiteral("ddd, MMM dd, yyyy   HH:mm")));
}

// The face follows the server's flag and not the click: after pressing mute it changes once a
// snapshot carries microphone_muted as true.
void CallWindow::refresh_mute_face() {
    const bool muted = metadata_flag(call_, "microphone_muted");
    mute_button_->setText(muted ? QStringLiteral("×") : QStringLiteral("●"));
    mute_button_->setToolTip(muted ? QStringLiteral("Микрофон выключен") : QStringLiteral("Микрофон включён"));
}

void CallWindow::refresh_translation_face() {
    translation_button_->setText(translation_enabled_ ? QStringLiteral("◖▮▮◗  Translation ON")
                                                      : QStringLiteral("◖▮▮◗  Translation OFF"));
    if (translation_button_->property("active").toBool() != translation_enabled_) {
        translation_button_->setProperty("active", translation_enabled_);
        repolish(translation_button_);
    }
    // Overwrites the phase line whenever translation is on, so callers must reach this only while
    // that text fits the state.
    if (translation_enabled_) phase_->setText(LOW_LATENCY);
}

// Any one of three reasons shuts the gate. Right after a hold is sent, for instance, the state is
// still "active" and the mute flag false, and the pending flag alone keeps the voice out.
bool CallWindow::microphone_gate_open() const {
    return !(metadata_flag(call_, "microphone_muted") || state() == "paused" || gate_pending_);
}

// Has to be called after each change to what microphone_gate_open reads, as the session is told
// the result and does not ask for it. Without a session there is nothing to tell.
void CallWindow::update_microphone_gate() {
    if (live_) live_->set_microphone_gate(microphone_gate_open());
}

void CallWindow::press_mute() {
    // The state is checked again although the button is disabled outside "active". Which request
    // goes out depends on the last snapshot, so two quick presses before an answer ask for the
    // same operation.
    if (read_only_ || state() != "active") return;
    const bool muted = metadata_flag(call_, "microphone_muted");
    if (muted) {
        controller_->unmute();
    } else {
        controller_->mute();
    }
}

void CallWindow::press_hold() {
    if (read_only_) return;
    const std::string s = state();
    if (s == "active") {
        controller_->hold();
    } else if (s == "paused") {
        controller_->resume();
    }
}

// Unmute and resume leave the gate as it is. The voice comes back only when a snapshot no longer
// shows the call as muted or paused.
void CallWindow::on_control_started(const QString& operation) {
    // From the moment a mute or hold is sent, not only from its answer: the operator's voice stops
    // at once. A request the controller drops (another one runs) never starts and shuts nothing.
    if (operation == "mute" || operation == "hold") {
        gate_pending_ = true;
        update_microphone_gate();
    }
}

// Each press sends one digit at once and the keypad stays open for the next. The dialog sits on
// the stack, so it and its buttons are gone when this method returns.
void CallWindow::open_keypad() {
    if (read_only_ || state() != "active") return;
    QDialog keypad(this);
    keypad.setWindowTitle(QStringLiteral("DTMF Keypad"));
    keypad.setModal(true);
    auto* layout = new QVBoxLayout(&keypad);
    auto* hint = new QLabel(QStringLiteral("Отправка DTMF через текущую SIP/RTP-сессию"), &keypad);
    hint->setAlignment(Qt::AlignCenter);
    layout->addWidget(hint);
    auto* grid = new QGridLayout;
    const char* digits[] = {"1", "2", "3", "4", "5", "6", "7", "8", "9", "*", "0", "#"};
    for (int i = 0; i < 12; ++i) {
        auto* button = new QPushButton(QString::fromLatin1(digits[i]), &keypad);
        button->setFixedSize(64, 52);
        // Return must not send a digit; of the keypad's buttons only the closing one keeps the
        // default behaviour.
        button->setAutoDefault(false);
        const QString digit = QString::fromLatin1(digits[i]);
        connect(button, &QPushButton::clicked, this, [this, digit] { controller_->send_dtmf(digit); });
        // Three per row: index 10, the "0", lands in row 3, column 1, right under the "8".
        grid->addWidget(button, i / 3, i % 3);
    }
    layout->addLayout(grid);
    auto* close = new QPushButton(QStringLiteral("Закрыть"), &keypad);
    connect(close, &QPushButton::clicked, &keypad, &QDialog::reject);
    layout->addWidget(close);
    // Declared after the dialog and so destroyed before it. A held close is only queued at that
    // point, which lets the keypad be destroyed before the window is.
    DialogScope scope(*this);
    run_dialog(keypad);
}

void CallWindow::toggle_translation() {
    if (read_only_ || state() != "active") return;
    if (translation_enabled_) {
        stop_translation();
        return;
    }
    start_translation();
}

// Finds the two participant ids, builds and starts the session, and switches the window over only
// when start() has returned. Each failure ends in a warning box with translation still off.
void CallWindow::start_translation() {
    std::string operator_id;
    std::string client_id;
    for (const Json& participant : call_.participants) {
        if (!participant.is_object()) continue;
        const auto id = participant.find("participant_id");
        // An entry with a missing, non-text or blank id is passed over, so it cannot hide a good
        // id in the metadata. Roles are compared stripped and case-folded: " Operator " matches
        // "operator". If a role occurs twice, the later entry wins.
        if (id == participant.end() || !id->is_string() || text::strip(id->get<std::string>()).empty()) continue;
        const auto role_value = participant.find("role");
        const std::string role = role_value != participant.end() && role_value->is_string()
                                     ? text::casefold(text::strip(role_value->get<std::string>()))
                                     : std::string();
        if (role == "operator") operator_id = text::strip(id->get<std::string>());
        if (role == "client") client_id = text::strip(id->get<std::string>());
    }
    // The metadata is asked per role and only for an id the participants did not give, so one id
    // may come from each source.
    if (operator_id.empty()) operator_id = metadata_text(call_, "operator_participant_id");
    if (client_id.empty()) client_id = metadata_text(call_, "client_participant_id");
    QString failure;
    if (operator_id.empty()) {
        failure = QStringLiteral("Не удалось определить ParticipantId оператора. В CallDto нет operator participant и в "
                                 "metadata нет operator_participant_id.");
    } else if (client_id.empty()) {
        failure = QStringLiteral("Не удалось определить ParticipantId клиента. В CallDto нет client participant и в "
                                 "metadata нет client_participant_id.");
    } else if (operator_id == client_id) {
        failure = QStringLiteral("Operator и client имеют одинаковый ParticipantId.");
    }
    if (!failure.isEmpty()) {
        show_box(MessageKind::warning, QStringLiteral("AI перевод"), failure);
        return;
    }
    CallRealtimeAudioSession* session = nullptr;
    try {
        session = new CallRealtimeAudioSession(client_->base_url(), call_.call_id, operator_id, client_id,
                                               client_->access_token().value_or(""), this);
        connect(session, &CallRealtimeAudioSession::connected, this, [this] { phase_->setText(LOW_LATENCY); });
        // Status texts are ignored until the session has been taken into use at the end of this
        // method, and again after translation stops, so a late one does not overwrite the call's
        // phase.
        connect(session, &CallRealtimeAudioSession::status_changed, this, [this](const QString& status) {
            if (translation_enabled_) phase_->setText(status);
        });
        connect(session, &CallRealtimeAudioSession::error_occurred, this, [this](const QString& message) {
            error_->setText(QStringLiteral("AI перевод: ") + message);
            error_->show();
        });
        connect(session, &CallRealtimeAudioSession::recognized_text, panel_, &CallConversationPanel::on_recognized_text);
        connect(session, &CallRealtimeAudioSession::translated_text, this, [this](const QString& text) {
            if (panel_->on_translated_text(text)) phase_->setText(LOW_LATENCY);
        });
        connect(session, &CallRealtimeAudioSession::tts_started, this,
                [this] { phase_->setText(QStringLiteral("Playing translated speech…")); });
        connect(session, &CallRealtimeAudioSession::tts_finished, this, [this] {
            if (translation_enabled_) phase_->setText(LOW_LATENCY);
        });
        // The session is stored first because update_microphone_gate works on the stored one, and
        // the gate is set before start(), so a call that is already muted begins with the gate
        // shut.
        live_ = session;
        update_microphone_gate();
        session->start();
    } catch (const std::exception& e) {
        // Still null when the constructor itself threw. Otherwise the member is cleared before the
        // delete, so nothing can reach the dead session; the translation flag was not yet set and
        // needs no undoing.
        if (session) {
            live_ = nullptr;
            delete session;
        }
        show_box(MessageKind::warning, QStringLiteral("AI перевод"), QString::fromStdString(e.what()));
        return;
    }
    translation_enabled_ = true;
    mute_button_->setEnabled(!read_only_);
    refresh_mute_face();
    refresh_translation_face();
}

// The member and the flag are cleared before close(), so handlers run by it already see
// translation as off. deleteLater keeps the object alive until control is back in the event loop,
// in case one of its own signals is still being handled.
void CallWindow::stop_translation() {
    CallRealtimeAudioSession* session = live_;
    live_ = nullptr;
    translation_enabled_ = false;
    if (session) {
        session->close();
        session->deleteLater();
    }
    panel_->clear_pending();
    refresh_translation_face();
    mute_button_->setEnabled(state() == "active" && !read_only_);
}

// Asks first and then leaves the work to start_hangup, which closeEvent uses too. On an ended call
// it just closes the window.
void CallWindow::request_hangup() {
    if (terminal()) {
        close_allowed_ = true;
        close();
        return;
    }
    if (read_only_ || hangup_requested_ || controller_->hangup_in_flight()) return;
    if (ask(QStringLiteral("Завершить звонок"), QStringLiteral("Завершить текущий звонок?"))) start_hangup();
}

void CallWindow::start_hangup() {
    // The call may have ended while the question was open.
    if (terminal() || hangup_requested_ || controller_->hangup_in_flight()) return;
    // Set before anything is sent: it blocks a second request and makes apply_call leave the
    // "Ending call…" text alone.
    hangup_requested_ = true;
    hangup_button_->setEnabled(false);
    hangup_button_->setText(QStringLiteral("…"));
    phase_->setText(QStringLiteral("Ending call…"));
    // The controller drops a hang-up while a control request runs; it is sent when that ends.
    if (controller_->control_in_flight()) {
        // after_control picks this up when the running request finishes or fails, so the hang-up
        // is sent in either case.
        hangup_after_control_ = true;
        return;
    }
    controller_->hangup();
}

// The same look as in start_hangup, put back in case the control request before a deferred hang-up
// changed the phase line.
void CallWindow::on_hangup_started() {
    hangup_requested_ = true;
    hangup_button_->setEnabled(false);
    hangup_button_->setText(QStringLiteral("…"));
    phase_->setText(QStringLiteral("Ending call…"));
}

// Makes the button usable for another try but opens no box yet. The message waits for apply_call,
// which drops it if the call has ended, or for on_polling_error.
void CallWindow::on_hangup_error(const QString& message) {
    hangup_requested_ = false;
    if (!terminal()) {
        hangup_button_->setEnabled(!read_only_);
        hangup_button_->setText(QStringLiteral("☎"));
        phase_->setText(call_phase_text(state()));
    }
    // The controller polls again at once; that answer decides whether the refusal is told.
    hangup_error_ = message;
}

void CallWindow::on_polling_error(const QString& message) {
    // No snapshot came to tell whether the call ended after all, so the refusal is shown now. It
    // is taken out before the box, whose event loop may bring the next poll result.
    if (hangup_error_) {
        const QString refusal = std::move(*hangup_error_);
        hangup_error_.reset();
        show_box(MessageKind::warning, QStringLiteral("Не удалось завершить звонок"), refusal);
    }
    if (hangup_requested_) return;
    phase_->setText(QStringLiteral("No state update: ") + message);
}

// Runs after success and failure alike. If a mute is refused on an active call, the pending flag
// falls, the stored call is still unmuted and the gate opens again.
void CallWindow::after_control(const QString& operation) {
    if (gate_pending_) {
        // The answer's snapshot has been applied by now; a refusal leaves the last one in force.
        gate_pending_ = false;
        update_microphone_gate();
    }
    if (hangup_after_control_) {
        hangup_after_control_ = false;
        // Checked anew because a snapshot may have ended the call since the hang-up was put off;
        // apply_call clears the request flag in that case.
        if (!terminal() && hangup_requested_) controller_->hangup();
    }
}

void CallWindow::on_control_finished(const QString& operation, const CallDto&) {
    if (operation == "dtmf") {
        phase_->setText(QStringLiteral("DTMF sent"));
        // The text goes back after 0.7 seconds to the phase of the state at that moment, not the
        // one at the time of sending.
        QTimer::singleShot(700, this, [this] { phase_->setText(call_phase_text(state())); });
    }
    after_control(operation);
}

void CallWindow::on_control_error(const QString& operation, const QString& message) {
    QString title = QStringLiteral("Call control");
    if (operation == "mute" || operation == "unmute") title = QStringLiteral("Mute");
    if (operation == "hold" || operation == "resume") title = QStringLiteral("Hold");
    if (operation == "dtmf") title = QStringLiteral("DTMF");
    // Must come before the box, which does not return until the user answers it; until then the
    // gate would stay shut and a waiting hang-up unsent.
    after_control(operation);
    show_box(MessageKind::warning, title, message);
}

void CallWindow::show_box(MessageKind kind, const QString& title, const QString& text) {
    DialogScope scope(*this);
    message_boxes().show(kind, this, title, text);
}

// The event loop runs while the question is open, so the call may have changed by the time the
// answer is back. Callers have to look at the state again before acting on a yes.
bool CallWindow::ask(const QString& title, const QString& text) {
    DialogScope scope(*this);
    return message_boxes().ask(this, title, text);
}

// Reached from closeEvent and from the destructor; the flag makes the second call empty. The
// session is deleted at once and not with deleteLater, because the window its handlers point to
// may be about to go.
void CallWindow::release_everything() {
    if (released_) return;
    released_ = true;
    ringback_->close();
    if (CallRealtimeAudioSession* session = live_) {
        live_ = nullptr;
        translation_enabled_ = false;
        session->close();
        delete session;
    }
    if (controller_) controller_->stop();
    clock_.stop();
}

// Escape arrives in a dialog as reject(). Sending it to close() puts it through the same checks as
// the title bar button; closeEvent in turn does not call QDialog's version, which would lead back
// here.
void CallWindow::reject() { close(); }

void CallWindow::close_when_free() {
    // A close asked for while the window's own close question is open would be dropped by Qt (the
    // window is already closing), so the wait is recorded here, not only in closeEvent.
    if (open_dialogs_ > 0) {
        close_waiting_ = true;
        return;
    }
    close();
}

void CallWindow::closeEvent(QCloseEvent* event) {
    if (open_dialogs_ > 0) {
        // Only the window's own timer can close it under a modal dialog; that close waits.
        event->ignore();
        // Only a close that would be granted is remembered. One asked for on a live call is
        // dropped and does not come back when the dialog returns.
        if (close_allowed_ || read_only_ || terminal()) close_waiting_ = true;
        return;
    }
    if (close_allowed_ || read_only_ || terminal()) {
        // Done before accepting, since an accepted close deletes the window. In a read-only window
        // this ends the viewing and leaves the call itself running.
        release_everything();
        event->accept();
        return;
    }
    event->ignore();
    // With a hang-up already under way nothing more is sent. The window closes by itself about a
    // second after a snapshot reports "completed".
    if (hangup_requested_ || controller_->hangup_in_flight()) {
        show_box(MessageKind::information, QStringLiteral("Завершение звонка"),
                 QStringLiteral("Звонок уже завершается. Дождитесь подтверждения Backend."));
        return;
    }
    if (!ask(QStringLiteral("Активный звонок"),
             QStringLiteral("Звонок ещё не завершён.\n\nЗавершить звонок и закрыть окно?"))) {
        return;
    }
    if (terminal()) {
        // The call ended while the question was open: nothing is left to end, the window goes.
        close_allowed_ = true;
        // A close() from here would have no effect, as the window is still inside one. The queued
        // call goes through close_when_free in case another dialog has opened by then.
        QTimer::singleShot(0, this, [this] { close_when_free(); });
        return;
    }
    // The event stays ignored and the window open: it waits for the server to confirm. A
    // "completed" call then closes it through apply_call, while a failed one leaves it up with the
    // reason.
    start_hangup();
}

}  // namespace quorvel::desktop
